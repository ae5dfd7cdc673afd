// The live state of a profile in the browser, against the real program and the stand-in server
// with fault rules: a transfer under way shows Syncing with the file and what is left, and its
// end shows Synchronized; an item the server keeps refusing is listed with its reason until
// "Try again now" gets it through; a stopped server is said so, and its failures come into the
// log while the page is open; a lost program is said so and its return noticed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DevServer, Program, launchBrowser, makeTempDir, screenshots, waitFor, watchPageErrors,
} from './harness.mjs';

const USER = 'erin';
const PASSWORD = 'lamp post';

describe('live states in the browser', () => {
  let server;
  let serverRoot;
  let program;
  let local;
  let browser;
  let page;
  let pageErrors;
  let profileId;

  before(async () => {
    serverRoot = makeTempDir('brinmoor-server-');
    for (const folder of ['docs', 'docs/slow', 'docs/broken']) fs.mkdirSync(path.join(serverRoot, folder));
    server = await DevServer.start(serverRoot, USER, PASSWORD, { faults: true });
    program = new Program();
    // Items that failed wait for "Try again now", never for a retry of their own.
    program.env = { BRINMOOR_RETRY_MS: '600000' };
    await program.start();
    local = path.join(program.home, 'Docs');
    for (const folder of ['', 'slow', 'broken']) fs.mkdirSync(path.join(local, folder), { recursive: true });
    const made = await program.api('POST', '/profile/', {
      name: 'Docs', direction: 0, conflictResolution: 0, conflictDurationSeconds: 0, active: true,
      ignore: [], localPath: local, remotePath: '/v1/file/docs',
      client: { url: server.url, user: USER, password: PASSWORD, token: '' },
    });
    assert.equal(made.status, 'success', made.message);
    profileId = made.data.id;
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    pageErrors = watchPageErrors(page);
    await page.goto(program.signInUrl);
  });

  after(async () => {
    await browser?.close();
    await program?.remove();
    await server?.stop();
    if (serverRoot) fs.rmSync(serverRoot, { recursive: true, force: true });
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
    await status().getByText('Synchronized').waitFor({ timeout: 30000 });
    await uploadsTo('slow', { action: 'delay', delayMs: 600000 });
    fs.writeFileSync(path.join(local, 'slow', 'big.bin'), Buffer.alloc(256 * 1024, 7));
    await waitFor('Syncing', async () => (await label()) === 'Syncing');
    await status().getByText(/1 file left/).waitFor();
    await status().getByText(/big\.bin/).waitFor();
    assert.equal(await status().getByText('Synchronized').count(), 0);
    await screenshots(page, 'state-syncing');

    await server.clearFaults();
    await waitFor('Synchronized', async () => (await label()) === 'Synchronized');
    await status().getByText(/^In step since \S/).waitFor();
    assert.ok(fs.existsSync(path.join(serverRoot, 'docs', 'slow', 'big.bin')));
  });

  test('an item the server keeps refusing is listed with its reason until tried again', async () => {
    await uploadsTo('broken', { action: 'status', status: 500 });
    fs.writeFileSync(path.join(local, 'broken', 'refused.txt'), 'not today\n');
    const toggle = status().getByRole('button', { name: /1 failed item/ });
    await toggle.waitFor({ timeout: 30000 });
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
    await waitFor('Synchronized', async () => (await label()) === 'Synchronized');
    assert.equal(await page.locator('.failed-table').count(), 0);
  });

  test('a stopped server is said so, and logged while the page is open with each file named', async () => {
    await status().getByText('Synchronized').waitFor({ timeout: 30000 });
    // Whatever was logged so far has been looked at.
    const logTab = page.getByRole('tab', { name: 'Error Log' });
    await logTab.click();
    await page.locator('.log-table').waitFor();
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    const mark = logTab.locator('[title="new errors"]');
    await mark.waitFor({ state: 'detached' });

    await server.stop();
    server = undefined;
    for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(local, `new-${i}.txt`), `file ${i}\n`);
    await waitFor('the page to say so', async () => (await label()) === 'Cannot reach the server', 30000);
    assert.ok((await status().locator('.state-reason').textContent()).trim().length > 0);
    await screenshots(page, 'state-unreachable');

    // The failed polls reach the log while the page is open, each new file named.
    await mark.waitFor({ timeout: 30000 });
    await logTab.click();
    await mark.waitFor({ state: 'detached' });
    for (let i = 0; i < 3; i++) {
      const entry = page.locator('.log-table tbody tr', { hasText: `new-${i}.txt` }).first();
      await entry.waitFor({ timeout: 30000 });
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
    await banner.waitFor({ timeout: 30000 });
    await screenshots(page, 'lost-contact');
    await program.start();
    await banner.waitFor({ state: 'detached', timeout: 30000 });
    await row().waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
