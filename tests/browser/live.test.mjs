// The live state of a profile in the browser, against the real program and the stand-in server
// with fault rules: a transfer under way shows Syncing with the file and what is left, and its
// end shows Synchronized; an item the server keeps refusing is listed with its reason until
// "Try again now" gets it through; a stopped server is said so, and its failures come into the
// log while the page is open; a lost program is said so and its return noticed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Stage, screenshots, waitFor, waitForValue } from './harness.mjs';

const USER = 'erin';
const PASSWORD = 'lamp post';

describe('live states in the browser', () => {
  let stage;
  let server;
  let serverRoot;
  let program;
  let local;
  let page;
  let pageErrors;

  before(async () => {
    stage = new Stage({
      user: USER, password: PASSWORD, serverFolders: ['docs/slow', 'docs/broken'], faults: true,
      // Items that failed wait for "Try again now", never for a retry of their own.
      env: { BRINMOOR_RETRY_MS: '600000' },
    });
    await stage.start();
    ({ server, serverRoot, program, page, pageErrors } = stage);
    local = path.join(program.home, 'Docs');
    for (const folder of ['', 'slow', 'broken']) fs.mkdirSync(path.join(local, folder), { recursive: true });
    await stage.addProfile(stage.profileInput('Docs', local));
    await page.goto(program.signInUrl);
  });

  after(async () => {
    await stage?.stop();
  });

  const row = () => page.locator('.profile-row', { hasText: 'Docs' });
  const status = () => row().locator('.profile-status');
  const label = async () => (await status().locator('.state-label').textContent()).trim();

  // Uploads into `folder` wait or fail as `rule` says, by either method the program uses.
  async function uploadsTo(folder, rule) {
    for (const method of ['POST', 'PUT']) {
      await server.addFault({ method, prefix: `/v1/file/docs/${folder}`, count: 100000, ...rule });
    }
  }

  test('a transfer under way shows Syncing with its file, then Synchronized with the time', async () => {
    await status().getByText('Synchronized').waitFor();
    await uploadsTo('slow', { action: 'delay', delayMs: 600000 });
    fs.writeFileSync(path.join(local, 'slow', 'big.bin'), Buffer.alloc(256 * 1024, 7));
    await waitForValue('Syncing', label, 'Syncing');
    await status().getByText(/1 file left/).waitFor();
    await status().getByText(/big\.bin/).waitFor();
    assert.equal(await status().getByText('Synchronized').count(), 0);
    await screenshots(page, 'state-syncing');

    await server.clearFaults();
    await waitForValue('Synchronized', label, 'Synchronized');
    await status().getByText(/^In step since \S/).waitFor();
    assert.ok(fs.existsSync(path.join(serverRoot, 'docs', 'slow', 'big.bin')));
  });

  test('an item the server keeps refusing is listed with its reason until tried again', async () => {
    await uploadsTo('broken', { action: 'status', status: 500 });
    fs.writeFileSync(path.join(local, 'broken', 'refused.txt'), 'not today\n');
    const toggle = status().getByRole('button', { name: /1 failed item/ });
    await toggle.waitFor();
    assert.notEqual(await label(), 'Synchronized', 'an item waiting for a retry is not in step');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const failed = page.locator('.failed-table tbody tr');
    await failed.first().waitFor();
    assert.match(await failed.first().locator('td').first().textContent(), /refused\.txt/);
    assert.ok((await failed.first().locator('.failed-reason').textContent()).trim().length > 0);
    await screenshots(page, 'state-failed');

    await server.clearFaults();
    await page.getByRole('button', { name: 'Try again now: Docs' }).click();
    await waitFor('the upload', () => fs.existsSync(path.join(serverRoot, 'docs', 'broken', 'refused.txt')));
    await waitForValue('Synchronized', label, 'Synchronized');
    assert.equal(await page.locator('.failed-table').count(), 0);
  });

  test('a stopped server is said so, and logged while the page is open with each file named', async () => {
    await status().getByText('Synchronized').waitFor();
    // Whatever was logged so far has been looked at.
    const logTab = page.getByRole('tab', { name: 'Error Log' });
    await logTab.click();
    await page.locator('.log-table').waitFor();
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    const mark = logTab.locator('[title="new errors"]');
    await mark.waitFor({ state: 'detached' });

    await server.stop();
    stage.server = undefined;
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(local, `new-${i}.txt`), `file ${i}\n`);
    await waitForValue('the page to say so', label, 'Cannot reach the server');
    assert.ok((await status().locator('.state-reason').textContent()).trim().length > 0);
    await screenshots(page, 'state-unreachable');

    // The failed polls reach the log while the page is open, each new file named.
    await mark.waitFor();
    await logTab.click();
    await mark.waitFor({ state: 'detached' });
    for (let i = 0; i < 3; i++) {
      const entry = page.locator('.log-table tbody tr', { hasText: `new-${i}.txt` }).first();
      await entry.waitFor();
      assert.equal((await entry.locator('.log-profile').textContent()).trim(), 'Docs');
    }
    await screenshots(page, 'log-live');
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    assert.notEqual(await label(), 'Synchronized', 'the new files were never sent');
  });

  test('a lost program is said so, and its return noticed', async () => {
    const banner = page.getByText('Lost contact with the program');
    assert.equal(await banner.count(), 0);
    await program.stop();
    await banner.waitFor();
    await screenshots(page, 'lost-contact');
    await program.start();
    await banner.waitFor({ state: 'detached' });
    await row().waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
