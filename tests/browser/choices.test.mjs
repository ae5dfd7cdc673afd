// What the user decides from the profile table, against the real program and the stand-in
// server: a file changed on both sides is moved aside and listed as a conflict (where, when,
// which side); "Sync now" fetches a server change the program would not look for yet;
// Pause and Resume switch the profile off and on; a second profile over a folder of the first
// is refused at its field; a burst of deletions waits for the user, whose "Restore" brings the
// files back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Stage, screenshots, waitFor, waitForRemoteTree, waitForValue } from './harness.mjs';

const USER = 'frank';
const PASSWORD = 'two words';
const GUARDED = 24;  // files in the profile when the burst of deletions comes

function setTime(file, date) {
  fs.utimesSync(file, date, date);
}

describe('choices in the profile table', () => {
  let stage;
  let server;
  let serverRoot;
  let program;
  let local;
  let page;
  let pageErrors;
  let profileId;

  before(async () => {
    stage = new Stage({
      user: USER, password: PASSWORD, serverFolders: ['docs', 'other'],
      // The server is looked at only when asked: what arrives from it came through "Sync now".
      settings: { remotePollingSeconds: 3600 },
    });
    await stage.start();
    ({ server, serverRoot, program, page, pageErrors } = stage);
    const docs = path.join(serverRoot, 'docs');
    local = path.join(program.home, 'Docs');
    fs.mkdirSync(path.join(local, 'sub'), { recursive: true });

    // One file written on both sides a few seconds apart, within the conflict window.
    const earlier = new Date(Date.now() - 120 * 1000);
    fs.writeFileSync(path.join(docs, 'clash.txt'), 'the server\'s version\n');
    setTime(path.join(docs, 'clash.txt'), earlier);
    fs.writeFileSync(path.join(local, 'clash.txt'), 'this computer\'s version\n');
    setTime(path.join(local, 'clash.txt'), new Date(earlier.getTime() + 5000));
    for (let i = 0; i < GUARDED; i++) fs.writeFileSync(path.join(local, `kept-${i}.txt`), `kept ${i}\n`);

    profileId = (await stage.addProfile(stage.profileInput('Docs', local,
      { conflictResolution: 1, conflictDurationSeconds: 3600 }))).id;
    await page.goto(program.signInUrl);
  });

  after(async () => {
    await stage?.stop();
  });

  const row = () => page.locator('.profile-row', { hasText: 'Docs' });
  const status = () => row().locator('.profile-status');
  const label = async () => (await status().locator('.state-label').textContent()).trim();
  const synchronized = () => waitForValue('Synchronized', label, 'Synchronized');

  test('a file changed on both sides is moved aside and listed with where, when and which side', async () => {
    const toggle = status().getByRole('button', { name: /1 conflict/ });
    await toggle.waitFor();
    await toggle.click();
    const copy = page.locator('.conflict-table tbody tr');
    await copy.first().waitFor();
    assert.equal(await copy.count(), 1);
    const cells = (await copy.first().locator('td').allTextContents()).map((t) => t.trim());
    assert.match(cells[0], /clash\.txt$/);
    assert.match(cells[1], /clash/);
    assert.notEqual(cells[1], cells[0], 'the copy has a name of its own');
    assert.ok(cells[2].length > 0, 'when');
    assert.equal(cells[3], 'server side', 'the older copy was the server\'s');
    const movedTo = path.basename(cells[1]);
    await waitFor('the moved copy on both sides', () =>
      fs.existsSync(path.join(local, movedTo)) && fs.existsSync(path.join(serverRoot, 'docs', movedTo)));
    await synchronized();
    await screenshots(page, 'state-conflict');
  });

  test('"Sync now" brings a server change the program would not look for yet', async () => {
    fs.writeFileSync(path.join(serverRoot, 'docs', 'from-server.txt'), 'made on the server\n');
    const [request] = await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === '/profile/sync-now/'),
      page.getByRole('button', { name: 'Sync now: Docs', exact: true }).click(),
    ]);
    assert.deepEqual(JSON.parse(request.postData()), { id: profileId });
    await waitFor('the server file here', () => fs.existsSync(path.join(local, 'from-server.txt')));
    await synchronized();
  });

  test('Pause and Resume switch the profile off and on, keeping the focus on the button', async () => {
    const pause = page.getByRole('button', { name: 'Pause Docs', exact: true });
    const [change] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'PATCH' && new URL(r.url()).pathname === '/profile/'),
      pause.click(),
    ]);
    assert.deepEqual(JSON.parse(change.postData()), { id: profileId, active: false });
    await waitForValue('Paused', label, 'Paused');
    const resume = page.getByRole('button', { name: 'Resume Docs', exact: true });
    await resume.waitFor();
    await waitForValue('the focus on Resume',
      () => page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Resume Docs');
    assert.equal((await program.api('GET', '/profile/', { id: profileId })).data.active, false);
    assert.ok(await page.getByRole('button', { name: 'Sync now: Docs' }).isDisabled());

    fs.writeFileSync(path.join(local, 'while-paused.txt'), 'waits for the resume\n');
    await resume.click();
    await waitFor('the file sent after the resume', () =>
      fs.existsSync(path.join(serverRoot, 'docs', 'while-paused.txt')));
    await synchronized();
    assert.equal((await program.api('GET', '/profile/', { id: profileId })).data.active, true);
  });

  test('a second profile over a folder of the first is refused at its field', async () => {
    await page.getByRole('button', { name: 'New Profile' }).click();
    await page.getByLabel('Name', { exact: true }).fill('Inner');
    await page.getByLabel('Local Folder', { exact: true }).fill(path.join(local, 'sub'));
    await page.locator('#selectRemote').click();
    const picker = page.locator('#remotePicker');
    await picker.getByLabel('URL', { exact: true }).fill(server.url);
    await picker.getByPlaceholder('Enter Username').fill(USER);
    await picker.getByPlaceholder('Enter Password').fill(PASSWORD);
    await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).check();
    await picker.getByRole('button', { name: 'Connect', exact: true }).click();
    // The root's folders listed: the dialog has stopped growing, and a click lands where it
    // was aimed.
    await waitForRemoteTree(picker);
    await picker.getByRole('button', { name: 'Cancel' }).click();
    await picker.waitFor({ state: 'hidden' });
    await page.getByLabel('Remote Folder', { exact: true }).fill('/v1/file/other');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const error = page.locator('#localPath-error');
    await error.waitFor();
    assert.match(await error.textContent(), /^These folders overlap with the sync profile Docs/);
    assert.equal(await page.getByLabel('Local Folder', { exact: true }).getAttribute('aria-invalid'), 'true');
    await screenshots(page, 'editor-overlap');
    await page.getByLabel('Local Folder', { exact: true }).fill(path.join(program.home, 'Elsewhere'));
    await error.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Cancel' }).click();
    const listed = await program.api('GET', '/profile/');
    assert.equal(listed.data.length, 1, 'nothing was made');
  });

  test('a burst of deletions waits for the user, and Restore brings the files back', async () => {
    await synchronized();
    await program.stop();
    const deleted = [];
    for (let i = 0; i < GUARDED; i++) {
      const file = path.join(local, `kept-${i}.txt`);
      fs.rmSync(file);
      deleted.push(file);
    }
    await program.start();
    await waitForValue('the question', label, 'Waiting for your confirmation');
    assert.ok((await status().locator('.state-reason').textContent()).trim().length > 0, 'the reason');
    await screenshots(page, 'state-awaiting-confirmation-real');
    assert.ok(fs.existsSync(path.join(serverRoot, 'docs', 'kept-0.txt')), 'nothing deleted meanwhile');

    await status().getByRole('button', { name: 'Restore the deleted files (Docs)' }).click();
    await waitFor('the files back', () => deleted.every((f) => fs.existsSync(f)));
    await synchronized();
    assert.equal(await status().getByRole('button', { name: /Restore/ }).count(), 0);
    assert.deepEqual(pageErrors, []);
  });
});
