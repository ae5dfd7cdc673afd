// The page's figures, measured in Chromium against the real program and the stand-in server
// (both given by BRINMOOR_SYNC_BIN and BRINMOOR_DEVSERVER_BIN): the bytes and time of a load,
// axe-core's findings per view, and how soon the page shows what the program does: a file
// changed on disk to "Syncing", the end of its transfer to "Synchronized", a server that stops
// to "Cannot reach the server", a program that ends to "Lost contact with the program".
import fs from 'node:fs';
import path from 'node:path';

import {
  DevServer, Program, accessibilityFindings, launchBrowser, makeTempDir, waitFor,
} from '../../tests/browser/harness.mjs';

const USER = 'bench';
const PASSWORD = 'bench words';
const figures = [];
const say = (key, value) => figures.push(`${key}=${value}`);
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

const serverRoot = makeTempDir('brinmoor-bench-server-');
fs.mkdirSync(path.join(serverRoot, 'docs'));
let server = await DevServer.start(serverRoot, USER, PASSWORD);
const program = new Program();
// The settling period a user meets, not the tests' short one.
program.env = { BRINMOOR_SETTLE_MS: '3000' };
await program.start();
const local = path.join(program.home, 'Docs');
fs.mkdirSync(local);
const made = await program.api('POST', '/profile/', {
  name: 'Docs', direction: 0, conflictResolution: 0, conflictDurationSeconds: 0, active: true,
  ignore: [], localPath: local, remotePath: '/v1/file/docs',
  client: { url: server.url, user: USER, password: PASSWORD, token: '' },
});
if (made.status !== 'success') throw new Error(made.message);

const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
try {
  await page.goto(program.signInUrl);
  const label = page.locator('.profile-row .state-label');
  await waitFor('Synchronized', async () => (await label.textContent()) === 'Synchronized');

  // A load from the program, as a fresh visit with nothing cached.
  const loads = [];
  let transfer = 0;
  let decoded = 0;
  for (let i = 0; i < 5; i++) {
    const fresh = await browser.newContext();
    await fresh.addCookies(await page.context().cookies());
    const visit = await fresh.newPage();
    const started = Date.now();
    await visit.goto(program.url + '/');
    await visit.locator('.profile-row .state-label', { hasText: 'Synchronized' }).waitFor();
    loads.push(Date.now() - started);
    if (i === 0) {
      [transfer, decoded] = await visit.evaluate(() => {
        const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')]
          .filter((e) => !/\/(profile|log)\//.test(e.name));
        return [entries.reduce((n, e) => n + e.transferSize, 0), entries.reduce((n, e) => n + e.decodedBodySize, 0)];
      });
    }
    await fresh.close();
  }
  say('page_transfer_bytes', transfer);
  say('page_decoded_bytes', decoded);
  say('page_load_ms', median(loads));

  // Every change of the state word, with its time, as the page shows it.
  await page.evaluate(() => {
    window.seenStates = [];
    const note = () => {
      const shown = document.querySelector('.profile-row .state-label');
      const text = shown ? shown.textContent : '';
      const last = window.seenStates[window.seenStates.length - 1];
      if (!last || last.text !== text) window.seenStates.push({ text, at: Date.now() });
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
  const seenAfter = (text, since) => page.evaluate(([t, s]) =>
    (window.seenStates.find((e) => e.text === t && e.at >= s) || {}).at, [text, since]);

  const toSyncing = [];
  const toSynchronized = [];
  for (let i = 0; i < 3; i++) {
    const name = `changed-${i}.bin`;
    const content = Buffer.alloc(4 * 1024 * 1024, i + 1);
    const written = Date.now();
    fs.writeFileSync(path.join(local, name), content);
    const onServer = path.join(serverRoot, 'docs', name);
    const arrived = await waitFor('the upload', () => {
      try {
        return fs.statSync(onServer).size === content.length && Date.now();
      } catch {
        return false;
      }
    }, 60000);
    const syncing = await waitFor('Syncing', () => seenAfter('Syncing', written), 60000);
    const synchronized = await waitFor('Synchronized', () => seenAfter('Synchronized', syncing), 60000);
    toSyncing.push(syncing - written);
    toSynchronized.push(Math.max(0, synchronized - arrived));
  }
  say('change_to_syncing_ms', median(toSyncing));
  say('transfer_to_synchronized_ms', median(toSynchronized));

  for (const [view, open] of [
    ['profiles', async () => {}],
    ['log', async () => { await page.getByRole('tab', { name: 'Error Log' }).click(); await page.locator('.log-table').waitFor(); }],
    ['editor', async () => {
      await page.getByRole('tab', { name: 'Sync Profiles' }).click();
      await page.getByRole('button', { name: 'Edit Docs' }).click();
      await page.getByRole('button', { name: 'Advanced' }).click();
    }],
    ['remote_picker', async () => {
      await page.locator('#selectRemote').click();
      await page.locator('#remotePicker .tree-root li').first().waitFor();
    }],
  ]) {
    await open();
    say(`axe_serious_${view}`, (await accessibilityFindings(page)).length);
  }
  await page.locator('#remotePicker').getByRole('button', { name: 'Cancel' }).click();
  await page.locator('#remotePicker').waitFor({ state: 'hidden' });
  await page.locator('#cancelProfile').click();
  await page.locator('.profile-row').waitFor();

  let stopped = Date.now();
  await server.stop();
  server = undefined;
  const unreachable = await waitFor('Cannot reach the server', () => seenAfter('Cannot reach the server', stopped), 120000);
  say('server_stop_to_page_ms', unreachable - stopped);

  stopped = Date.now();
  await program.stop();
  await page.getByText('Lost contact with the program').waitFor({ timeout: 30000 });
  say('program_stop_to_page_ms', Date.now() - stopped);
} finally {
  await browser.close();
  await program.remove();
  await server?.stop();
  fs.rmSync(serverRoot, { recursive: true, force: true });
}
console.log(figures.join('\n'));
