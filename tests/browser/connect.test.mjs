// Connecting in the remote folder picker, against the real program: an address without its
// scheme is caught before any request; a server that takes the connection and never answers
// shows a busy Connect that can be stopped and that gives up on its own after its time-out;
// an attempt that was stopped never shows its answer later; a refused password says so in
// plain words, with the cause under "Details".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DevServer, Program, StalledServer, launchBrowser, makeTempDir, screenshots, waitFor, watchPageErrors,
} from './harness.mjs';

const USER = 'dave';
const PASSWORD = 'right one';

describe('connecting to a server in the browser', () => {
  let server;
  let serverRoot;
  let stalled;
  let program;
  let browser;
  let page;
  let pageErrors;

  before(async () => {
    serverRoot = makeTempDir('brinmoor-server-');
    fs.mkdirSync(path.join(serverRoot, 'docs'));
    server = await DevServer.start(serverRoot, USER, PASSWORD);
    stalled = await StalledServer.start();
    program = new Program();
    await program.start();
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    pageErrors = watchPageErrors(page);
    // The page's own clock, so that its connect time-out can be run out without waiting.
    await page.clock.install();
    await page.goto(program.signInUrl);
    await page.getByRole('button', { name: 'New Profile' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Docs');
  });

  after(async () => {
    await browser?.close();
    await program?.remove();
    await server?.stop();
    await stalled?.stop();
    if (serverRoot) fs.rmSync(serverRoot, { recursive: true, force: true });
  });

  const picker = () => page.locator('#remotePicker');
  const connectButton = () => picker().locator('#connectClient');
  const message = () => picker().locator('.client-error-message');

  async function openPicker() {
    await page.locator('#selectRemote').click();
    await picker().locator('.modal-title').waitFor();
    await waitFor('the picker to be open', () => page.evaluate(() =>
      document.querySelector('#remotePicker').classList.contains('in')));
  }

  async function closePicker() {
    await picker().getByRole('button', { name: 'Cancel' }).click();
    await picker().waitFor({ state: 'hidden' });
  }

  async function fill(url, password) {
    await picker().getByLabel('URL', { exact: true }).fill(url);
    await picker().getByPlaceholder('Enter Username').fill(USER);
    await picker().getByPlaceholder('Enter Password').fill(password);
  }

  test('an address without http:// or https:// is caught before any request', async () => {
    const sent = [];
    const onRequest = (r) => {
      if (new URL(r.url()).pathname.startsWith('/remote/')) sent.push(r.url());
    };
    page.on('request', onRequest);
    await openPicker();
    const cases = [
      { url: 'localhost:8080', says: 'Add http:// or https:// in front of the address.' },
      { url: 'cloud.example.org/brinmoor', says: 'Add http:// or https:// in front of the address.' },
      { url: '   ', says: "Enter the server's address, such as https://cloud.example.org." },
    ];
    for (const { url, says } of cases) {
      await fill(url, PASSWORD);
      await connectButton().click();
      await waitFor(`the message for "${url}"`, async () => (await message().textContent()) === says);
      assert.equal(await picker().getByLabel('URL', { exact: true }).getAttribute('aria-invalid'), 'true', url);
    }
    assert.deepEqual(sent, []);
    page.off('request', onRequest);
    await closePicker();
  });

  test('a server that never answers: Connect is busy, can be stopped, and gives up on its own', async () => {
    await openPicker();
    await fill(stalled.url, PASSWORD);
    await connectButton().click();
    await picker().getByText('Connecting...').waitFor();
    assert.ok(await connectButton().isDisabled());
    assert.equal(await picker().locator('.client-form').getAttribute('aria-busy'), 'true');
    await screenshots(page, 'connect-busy');

    const stop = picker().getByRole('button', { name: 'Stop connecting' });
    await stop.click();
    await waitFor('the message', async () => (await message().textContent()) === 'Connecting was cancelled.');
    assert.ok(await connectButton().isEnabled());
    assert.equal((await connectButton().textContent()).trim(), 'Connect');

    // Left alone, the attempt ends at the page's time-out with the cause under "Details".
    await connectButton().click();
    await picker().getByText('Connecting...').waitFor();
    await page.clock.fastForward(20000);
    await waitFor('the time-out message', async () =>
      /did not answer within 20 seconds/.test(await message().textContent()));
    const details = picker().getByRole('button', { name: 'Details' });
    assert.equal(await details.getAttribute('aria-expanded'), 'false');
    await details.click();
    assert.equal(await picker().getByRole('button', { name: 'Hide details' }).getAttribute('aria-expanded'), 'true');
    assert.equal((await picker().locator('.error-details').textContent()).trim(),
      `No answer from ${stalled.url} within 20 s`);
    await screenshots(page, 'connect-timeout');
    await closePicker();
  });

  test('an attempt that was stopped never shows its answer, and reopening starts clean', async () => {
    // The first listing is held back and answered after the second attempt has succeeded.
    let releaseFirst;
    const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
    let firstDone;
    const firstAnswered = new Promise((resolve) => { firstDone = resolve; });
    let seen = 0;
    await page.route((url) => url.pathname === '/remote/root/', async (route) => {
      if (++seen > 1) return route.continue();
      await firstHeld;
      await route.fulfill({ json: { status: 'fail', message: 'ANSWER OF THE OLD ATTEMPT', data: null } })
        .catch(() => {});
      firstDone();
    });

    await openPicker();
    assert.equal(await picker().locator('.client-error').count(), 0, 'no earlier error is shown');
    await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).check();
    await fill(server.url, PASSWORD);
    await connectButton().click();
    await picker().getByText('Connecting...').waitFor();
    await picker().getByRole('button', { name: 'Stop connecting' }).click();
    await connectButton().click();
    const docs = picker().locator('.tree-root a.tree-name', { hasText: 'docs' });
    await docs.waitFor();
    releaseFirst();
    await firstAnswered;
    // The page has seen the old answer (or its request was aborted); either way the tree stays.
    await page.clock.runFor(1000);
    assert.equal(await picker().getByText('ANSWER OF THE OLD ATTEMPT').count(), 0);
    assert.ok(await docs.isVisible());
    await page.unrouteAll();
    await picker().getByRole('button', { name: 'Change Client Connection' }).click();
    await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).uncheck();
    await closePicker();
  });

  test('a refused password says so in plain words, with the cause under Details', async () => {
    await openPicker();
    // The picker reopened over an address and a secret connects with them at once: the form
    // takes input again once that attempt has ended, with the tree or with an error.
    const change = picker().getByRole('button', { name: 'Change Client Connection' });
    await waitFor('the attempt of the reopened picker to end', async () => (await change.isVisible()) ||
      (await picker().locator('.client-form').getAttribute('aria-busy', { timeout: 1000 })) === 'false');
    if (await change.isVisible()) await change.click();
    await fill(server.url, 'wrong one');
    await connectButton().click();
    await message().waitFor();
    const said = (await message().textContent()).trim();
    assert.match(said, /The server refused this user name or password/);
    assert.doesNotMatch(said, /\/v1\/auth|401/, 'no internal address or status code');
    await picker().getByRole('button', { name: 'Details' }).click();
    assert.ok((await picker().locator('.error-details').textContent()).trim().length > 0);
    await screenshots(page, 'connect-refused');
    await closePicker();
    assert.deepEqual(pageErrors, []);
  });
});
