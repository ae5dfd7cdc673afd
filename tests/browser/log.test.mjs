// The error log in the browser: paging through the program's activity log, the "new errors"
// mark, which a look at the log clears until a newer entry is written, and entries that come
// while the log is open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Stage, logTime, screenshot, waitFor } from './harness.mjs';

const LAST_LOOK_KEY = 'brinmoor-sync-lastloglook';

describe('the error log in the browser', () => {
  let stage;
  let program;
  let page;
  let pageErrors;

  before(async () => {
    stage = new Stage();
    // Thirty entries a minute apart, all before the test began: one full page and five more.
    const first = Date.now() - 60 * 60 * 1000;
    stage.program.seedLog(Array.from({ length: 30 }, (_, i) => ({
      when: logTime(new Date(first + i * 60 * 1000)),
      type: i % 2 ? 'remote' : 'local',
      log: i === 29 ? 'Newest <b>entry</b> 29' : `Entry ${i}`,
    })));
    await stage.start();
    ({ program, page, pageErrors } = stage);
  });

  after(async () => {
    await stage?.stop();
  });

  const logTab = () => page.getByRole('tab', { name: 'Error Log' });
  const newErrors = () => logTab().locator('[title="new errors"]');
  const rows = () => page.locator('.log-table tbody tr');
  const texts = () => page.locator('.log-table td.log-text').allTextContents();
  const button = (name) => page.getByRole('button', { name });

  test('with nothing stored, any entry is new; a look clears the mark', async () => {
    await page.goto(program.signInUrl);
    await newErrors().waitFor();
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), LAST_LOOK_KEY), null);

    await logTab().click();
    await newErrors().waitFor({ state: 'detached' });
    const stored = await page.evaluate((key) => localStorage.getItem(key), LAST_LOOK_KEY);
    assert.ok(!isNaN(new Date(stored).getTime()), `an ISO time is stored, not ${stored}`);
    assert.ok(stored.endsWith('Z'));

    await page.reload();
    await page.locator('.profile-table').waitFor();
    assert.equal(await newErrors().count(), 0, 'the mark stays away after a reload');
  });

  test('pages go 25 entries at a time, newest first, as plain text', async () => {
    await logTab().click();
    await page.locator('.log-table td.log-text').first().waitFor();
    assert.equal(await rows().count(), 25);
    const first = await texts();
    assert.equal(first[0], 'Newest <b>entry</b> 29');
    assert.equal(await page.locator('.log-table b').count(), 0);
    assert.equal(first[24], 'Entry 5');
    assert.ok(await button('Prev').isDisabled());
    assert.ok(await button('Next').isEnabled());
    await screenshot(page, 'log');

    await button('Next').click();
    await page.getByRole('cell', { name: 'Entry 4', exact: true }).waitFor();
    assert.deepEqual(await texts(), ['Entry 4', 'Entry 3', 'Entry 2', 'Entry 1', 'Entry 0']);
    assert.ok(await button('Prev').isEnabled());

    await button('Next').click();
    await page.getByText('Nothing logged on this page.').waitFor();
    assert.ok(await button('Next').isDisabled(), 'no going past an empty page');

    await button('Prev').click();
    await page.getByRole('cell', { name: 'Entry 4', exact: true }).waitFor();
    await button('Prev').click();
    await page.getByRole('cell', { name: 'Newest <b>entry</b> 29', exact: true }).waitFor();
    assert.ok(await button('Prev').isDisabled());
  });

  test('an answer for the page the user has just left never replaces the page shown', async () => {
    // The page reads the first page of the open log on every pass; the next such read is held
    // back until the user has gone to the second page.
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let heldRequest;
    const held = new Promise((resolve) => { heldRequest = resolve; });
    let holding = true;
    await page.route((url) => url.pathname === '/log/', async (route) => {
      const asked = JSON.parse(decodeURIComponent(new URL(route.request().url()).search.slice(1)));
      if (holding && asked.page === 0) {
        holding = false;
        heldRequest(route.request());
        await released;
      }
      return route.continue();
    });
    const request = await held;
    await button('Next').click();
    await page.getByRole('cell', { name: 'Entry 4', exact: true }).waitFor();

    const finished = page.waitForEvent('requestfinished', (r) => r === request);
    release();
    await finished;
    // The page has handled the late answer by the time two turns of its own event loop are over.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
    assert.deepEqual(await texts(), ['Entry 4', 'Entry 3', 'Entry 2', 'Entry 1', 'Entry 0']);
    await page.unrouteAll();
    await button('Prev').click();
    await page.getByRole('cell', { name: 'Newest <b>entry</b> 29', exact: true }).waitFor();
  });

  test('a newer entry brings the mark back', async () => {
    // Away from the log, which would otherwise show the entry as it comes.
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    const port = program.port;
    await program.stop();
    // The next whole second: later than the last look, which came before the stop.
    const written = Math.ceil(Date.now() / 1000) * 1000;
    program.seedLog([{ when: logTime(new Date(written)), type: 'Both', log: 'Newer entry' }]);
    await program.start();
    assert.equal(program.port, port, 'same origin, same local storage');

    await page.reload();
    await newErrors().waitFor();
    // A look taken after the entry was written clears the mark again.
    await waitFor('the entry to lie in the past', () => Date.now() > written);
    await logTab().click();
    await page.getByRole('cell', { name: 'Newer entry', exact: true }).waitFor();
    await newErrors().waitFor({ state: 'detached' });
  });

  test('an entry written while the log is open appears without a reload, marked new, with its profile and repeats', async () => {
    const rowsBefore = await texts();
    assert.equal(await page.locator('.log-new').count(), 0, 'what was there at the opening is not new');
    // The store takes a second writer; the program reads the log afresh for every answer.
    const first = new Date(Math.ceil(Date.now() / 1000) * 1000);
    const written = first.getTime() + 2000;  // the last of its repeats
    program.seedLog([{
      when: logTime(first), type: 'remote', log: 'Live entry', profile: 'Docs', count: 3,
      last: logTime(new Date(written)),
    }]);
    const live = page.locator('.log-table tbody tr', { hasText: 'Live entry' });
    await live.waitFor();
    assert.equal(await live.locator('.log-new-mark').textContent(), 'New');
    assert.equal(await live.locator('.log-profile').textContent(), 'Docs');
    assert.equal(await live.locator('.log-repeats').textContent(),
      `(3 times since ${await page.evaluate((t) => new Date(t).toLocaleString(), first.getTime())})`);
    assert.ok((await live.locator('.log-when').textContent()).startsWith(
      await page.evaluate((t) => new Date(t).toLocaleString(), written)), 'the time of the last repeat');
    assert.deepEqual((await texts()).slice(1, rowsBefore.length + 1), rowsBefore.slice(0, 24));
    assert.equal(await newErrors().count(), 0, 'no mark while the log is being looked at');
    assert.deepEqual(pageErrors, []);
  });
});
