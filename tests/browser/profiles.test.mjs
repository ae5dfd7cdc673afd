// A user's way through the profiles in the browser, against the real program and the stand-in
// server: a profile made with both folder pickers (the remote one asking for a token), its
// files synced and its status shown, then edited, made inactive and deleted after a question;
// errors at the fields they concern; the alerts of failing calls; the page at two window sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Stage, screenshot, waitFor, waitForValue } from './harness.mjs';

const USER = 'alice';
const PASSWORD = 'pa+ss word&#%41';  // characters that a query string must carry unchanged
const HIDDEN_PATTERN = '(/\\.|^\\.{1}.+$)';

// The query of a GET call, decoded the way the program reads it.
function queryInput(url) {
  const query = new URL(url).search.slice(1);
  return query ? JSON.parse(decodeURIComponent(query.replace(/\+/g, ' '))) : undefined;
}

function pathOf(url) {
  return new URL(url).pathname;
}

// The tree node (an <li>) reached from the picker's root by the names in `names`.
function treeNode(modal, names) {
  let node = modal.locator('.tree-root > li.tree-node');
  for (const name of names) {
    node = node.locator(`xpath=./ul/li[a[normalize-space(.)=${JSON.stringify(name)}]]`);
  }
  return node;
}

// Walks the local picker to `target`: up from the starting folder until it holds the target,
// then down by expanding each folder on the way, and selects it.
async function pickLocalFolder(modal, target) {
  const rootName = modal.locator('.tree-root > li.tree-node > a.tree-name');
  await rootName.waitFor();
  for (;;) {
    const root = (await rootName.textContent()).trim();
    const prefix = root.endsWith('/') ? root : root + '/';
    if (target === root || target.startsWith(prefix)) {
      const names = target.slice(prefix.length).split('/').filter(Boolean);
      for (let i = 0; i < names.length; i++) {
        const node = treeNode(modal, names.slice(0, i + 1));
        await node.locator(':scope > a.tree-name').waitFor();
        if (i < names.length - 1) await expand(node);
      }
      await treeNode(modal, names).locator(':scope > a.tree-name').click();
      return;
    }
    await modal.getByRole('button', { name: 'Go up a folder...' }).click();
    await waitFor('the picker to go up', async () => (await rootName.textContent()).trim() !== root);
  }
}

// Runs `action`, which makes the local picker start over, and waits until the new starting
// folder's sub-folders are listed.
async function restartsLocalTree(page, action) {
  let rootAnswered = false;
  const listed = page.waitForResponse((r) => {
    const p = pathOf(r.url());
    if (p === '/local/root/') rootAnswered = true;
    return rootAnswered && p === '/local/';
  });
  await action();
  await listed;
}

// Opens a tree node unless it is open already.
async function expand(node) {
  if ((await node.locator(':scope > ul.tree, :scope > .tree-error').count()) === 0) {
    await node.locator(':scope > .tree-toggle').click();
  }
}

describe('profiles in the browser', () => {
  let stage;
  let server;
  let program;
  let page;
  let pageErrors;
  let serverRoot;
  let localRoot;
  let savedRecord;

  before(async () => {
    stage = new Stage({ user: USER, password: PASSWORD, serverFolders: ['docs', '.config'] });
    await stage.start(({ serverRoot, program }) => {
      fs.writeFileSync(path.join(serverRoot, 'docs', 'from-server.txt'), 'made on the server\n');
      localRoot = path.join(program.home, 'Sync');
      fs.mkdirSync(localRoot);
      fs.mkdirSync(path.join(program.home, '.hidden-folder'));
      fs.writeFileSync(path.join(localRoot, 'from-local.txt'), 'made on this machine\n');
    });
    ({ server, serverRoot, program, page, pageErrors } = stage);
  });

  after(async () => {
    await stage?.stop();
  });

  test('a new profile is made with both pickers and a token, and its files sync', async () => {
    await page.goto(program.signInUrl);
    await page.getByText('No sync profiles yet').waitFor();
    assert.equal(await page.title(), 'Brinmoor Sync');

    await page.getByRole('button', { name: 'New Profile' }).click();
    await page.getByRole('heading', { name: 'New Profile' }).waitFor();
    await page.getByLabel('Name', { exact: true }).fill('Documents');

    // The local picker: hidden folders only when asked for; ticking the box starts over.
    const localPicker = page.locator('#localPicker');
    const showHidden = localPicker.getByLabel('Show hidden folders', { exact: true });
    await restartsLocalTree(page, () => page.locator('#selectLocal').click());
    await localPicker.getByText('Select a Local Folder to Sync').waitFor();
    await restartsLocalTree(page, () => showHidden.check());
    await pickLocalFolder(localPicker, program.home);
    const homeNode = localPicker.locator('a.tree-name.selected').locator('xpath=..');
    await expand(homeNode);
    await homeNode.getByText('.hidden-folder').waitFor();
    await restartsLocalTree(page, () => showHidden.uncheck());
    await pickLocalFolder(localPicker, localRoot);
    assert.equal(await localPicker.getByText('.hidden-folder').count(), 0);
    await screenshot(page, 'local-picker');
    await localPicker.locator('#selectLocalFolder').click();
    await localPicker.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#localPath').inputValue(), localRoot);

    // The remote picker: connecting asks for a token, then lists with it, never the password.
    const calls = [];
    page.on('request', (r) => {
      if (pathOf(r.url()).startsWith('/remote/')) calls.push(r);
    });
    await page.locator('#selectRemote').click();
    const remotePicker = page.locator('#remotePicker');
    await remotePicker.getByLabel('URL', { exact: true }).fill(server.url);
    await remotePicker.getByPlaceholder('Enter Username').fill(USER);
    await remotePicker.getByPlaceholder('Enter Password').fill(PASSWORD);
    assert.equal(await remotePicker.getByText('Warning! Your brinmoor password').count(), 0);
    await remotePicker.getByRole('button', { name: 'Connect' }).click();
    const docs = treeNode(remotePicker, ['docs']);
    // A failure says what the picker showed instead: its error, or the tree as far as it got.
    await waitFor('the server folder docs in the tree', async () => {
      if (await docs.isVisible()) return true;
      const error = remotePicker.locator('.client-error-message');
      if (await error.count()) throw new Error(`the picker says: ${await error.textContent()}`);
      throw new Error(`the picker shows: ${(await remotePicker.locator('.modal-body').innerText()).slice(0, 400)}`);
    });
    assert.equal(await treeNode(remotePicker, ['.config']).count(), 1, 'the remote tree hides nothing');
    await docs.locator(':scope > a.tree-name').click();
    await screenshot(page, 'remote-picker');

    const [token, root] = calls;
    assert.equal(token.method(), 'POST');
    assert.equal(pathOf(token.url()), '/remote/token/');
    assert.equal(JSON.parse(token.postData()).name, 'Documents');
    assert.equal(JSON.parse(token.postData()).client.password, PASSWORD);
    assert.equal(pathOf(root.url()), '/remote/root/');
    const rootClient = queryInput(root.url()).client;
    assert.ok(rootClient.token, 'connects with the new token');
    assert.equal(rootClient.password, '');
    assert.equal(calls.filter((r) => pathOf(r.url()) === '/remote/token/').length, 1);

    await remotePicker.locator('#selectRemoteFolder').click();
    await remotePicker.waitFor({ state: 'hidden' });
    const remotePath = await page.locator('#remotePath').inputValue();
    assert.match(remotePath, /^\/v1\/file\/docs\/?$/);

    // The advanced section: the ignore list takes only what the program takes, which is not
    // what the browser takes: a look-ahead compiles in the browser but not in the program.
    await page.getByRole('button', { name: 'Advanced' }).click();
    const ignoreItems = page.locator('.ignore-list li');
    const ignoreField = page.getByLabel('Regular expression to skip', { exact: true });
    const ignoreError = page.locator('.ignore-error');
    assert.deepEqual(await ignoreItems.locator('code').allTextContents(), [HIDDEN_PATTERN]);
    for (const refused of ['(unbalanced', '(?=foo)bar']) {
      const [checked] = await Promise.all([
        page.waitForResponse((r) => pathOf(r.url()) === '/pattern/check/'),
        ignoreField.fill(refused).then(() => page.getByRole('button', { name: 'Add', exact: true }).click()),
      ]);
      const answer = await checked.json();
      assert.equal(answer.status, 'fail', refused);
      await ignoreError.waitFor();
      assert.equal((await ignoreError.textContent()).trim(), answer.message, 'the program\'s own words');
      assert.equal(await ignoreField.getAttribute('title'), answer.message);
      assert.equal(await ignoreField.getAttribute('aria-invalid'), 'true');
      assert.equal(await ignoreItems.count(), 1, `${refused} is not listed`);
    }
    await ignoreField.fill('\\.tmp$');
    await ignoreError.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await waitFor('the pattern to be listed', async () => (await ignoreItems.count()) === 2);
    assert.equal(await ignoreError.count(), 0);
    await page.getByLabel('Rename the older file with a timestamp', { exact: true }).check();
    await page.getByLabel('Conflict window in seconds', { exact: true }).fill('5');
    await screenshot(page, 'editor');

    const [created] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && pathOf(r.url()) === '/profile/'),
      page.getByRole('button', { name: 'New', exact: true }).click(),
    ]);
    const sent = JSON.parse(created.postData());
    assert.equal(sent.conflictResolution, 1);
    assert.equal(sent.conflictDurationSeconds, 5);
    assert.deepEqual(sent.ignore, [HIDDEN_PATTERN, '\\.tmp$']);
    assert.equal(sent.direction, 0);
    assert.equal(sent.active, true);

    const row = page.locator('.profile-row', { hasText: 'Documents' });
    await row.waitFor();
    const listed = await program.api('GET', '/profile/');
    assert.equal(listed.status, 'success');
    assert.equal(listed.data.length, 1);
    savedRecord = listed.data[0];
    assert.ok(savedRecord.client.token, 'the saved profile holds the token');
    assert.equal(savedRecord.client.password, '');
    assert.equal(savedRecord.localPath, localRoot);
    assert.equal(savedRecord.remotePath, remotePath);

    const uploaded = path.join(serverRoot, 'docs', 'from-local.txt');
    const downloaded = path.join(localRoot, 'from-server.txt');
    await waitFor('both files to be synced', () => fs.existsSync(uploaded) && fs.existsSync(downloaded));
    await waitFor('the uploaded bytes', () => fs.readFileSync(uploaded, 'utf8') === 'made on this machine\n');
    await waitFor('the downloaded bytes', () => fs.readFileSync(downloaded, 'utf8') === 'made on the server\n');
    await row.locator('.profile-status', { hasText: 'Synchronized' }).waitFor();
    assert.ok(await row.locator('.glyphicon-ok').isVisible());
    assert.equal(await row.locator('.direction-icon').getAttribute('title'), 'Sync files to local and remote');

    // How long a fresh visit takes to fill the profile table.
    const started = Date.now();
    await page.reload();
    await page.locator('.profile-row').first().waitFor();
    console.log(`profile_table_ms=${Date.now() - started}`);
    await screenshot(page, 'main');
  });

  test('the editor changes the name, the direction and the active flag', async () => {
    const row = page.locator('.profile-row', { hasText: 'Documents' });
    await row.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('heading', { name: 'Edit Profile' }).waitFor();
    assert.equal(await page.getByLabel('Name', { exact: true }).inputValue(), 'Documents');
    await page.getByLabel('Name', { exact: true }).fill('Work Documents');
    const direction = page.locator('#directionButton');
    const titles = [];
    for (let i = 0; i < 3; i++) {
      await direction.click();
      titles.push((await direction.locator('.direction-title').textContent()).trim());
    }
    assert.deepEqual(titles, [
      'Sync files to the remote location only',
      'Sync files to the local location only',
      'Sync files to local and remote',
    ]);
    await direction.click();
    await page.getByRole('button', { name: 'Save' }).click();
    const renamed = page.locator('.profile-row', { hasText: 'Work Documents' });
    await renamed.waitFor();
    assert.equal(await renamed.locator('.direction-icon').getAttribute('title'),
      'Sync files to the remote location only');

    await renamed.getByRole('button', { name: 'Edit' }).click();
    await page.getByLabel('Active?', { exact: true }).uncheck();
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.profile-row.inactive', { hasText: '(inactive)' }).waitFor();
    await page.locator('.profile-row .profile-status', { hasText: 'Paused' }).waitFor();

    const stored = await program.api('GET', '/profile/');
    assert.equal(stored.data[0].name, 'Work Documents');
    assert.equal(stored.data[0].direction, 1);
    assert.equal(stored.data[0].active, false);
    assert.equal(stored.data[0].client.token, savedRecord.client.token);
  });

  test('errors show at their fields, all at once, and each goes when its field is fixed', async () => {
    await page.locator('.profile-row').first().getByRole('button', { name: 'Edit' }).click();
    const name = page.getByLabel('Name', { exact: true });
    const remote = page.getByLabel('Remote Folder', { exact: true });
    await name.fill('   ');
    await remote.fill('');
    const saves = [];
    const onRequest = (r) => {
      if (r.method() === 'PUT' && pathOf(r.url()) === '/profile/') saves.push(r);
    };
    page.on('request', onRequest);
    await page.getByRole('button', { name: 'Save' }).click();
    const nameError = page.locator('#name-error');
    const remoteError = page.locator('#remotePath-error');
    await nameError.getByText('Enter a name for this sync profile.').waitFor();
    await remoteError.getByText('Choose the server folder to sync.').waitFor();
    assert.equal(await name.getAttribute('aria-invalid'), 'true');
    assert.equal(await name.getAttribute('aria-describedby'), 'name-error');
    // The page moves the focus once it has drawn the errors, in a task of its own.
    await waitForValue('the focus on the first field in error',
      () => page.evaluate(() => document.activeElement.id), 'profileName');
    await page.locator('.profile-editor.panel-danger .profile-error')
      .getByText('2 fields need your attention.').waitFor();
    assert.equal(saves.length, 0, 'nothing is sent while the page knows it would be refused');

    await name.fill('Work Documents');
    await nameError.waitFor({ state: 'detached' });
    assert.equal(await name.getAttribute('aria-invalid'), 'false');
    assert.equal(await remoteError.count(), 1, 'the other field keeps its error');
    await remote.fill(savedRecord.remotePath);
    await remoteError.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.profile-editor.panel-danger').count(), 0);
    page.off('request', onRequest);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await page.locator('.profile-row', { hasText: 'Work Documents' }).waitFor();
    await waitFor('the focus to return to the row', () => page.evaluate(() =>
      document.activeElement.classList.contains('edit-profile')));
  });

  test('delete asks first, says no files are deleted, and gives the focus back', async () => {
    await page.locator('.profile-row').first().getByRole('button', { name: 'Edit' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete the sync profile "Work Documents"?' });
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await dialog.waitFor();
    await dialog.getByText('No files are deleted').waitFor();
    assert.ok((await dialog.textContent()).includes(localRoot), 'the dialog names the local folder');
    await screenshot(page, 'delete-confirm');
    await dialog.getByRole('button', { name: 'Keep the profile' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await waitFor('the focus to return to Delete', () => page.evaluate(() =>
      document.activeElement.id === 'deleteProfile'));
    assert.equal((await program.api('GET', '/profile/')).data.length, 1, 'kept');

    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await dialog.getByRole('button', { name: 'Delete the profile' }).click();
    await page.getByText('No sync profiles yet').waitFor();
    const listed = await program.api('GET', '/profile/');
    assert.equal(listed.status, 'success');
    assert.ok(!listed.data || listed.data.length === 0);
    assert.ok(fs.existsSync(path.join(localRoot, 'from-local.txt')), 'deleting keeps the files');
    await waitFor('the focus to land on New Profile', () => page.evaluate(() =>
      document.activeElement.classList.contains('new-profile')));
  });

  test('failing calls raise alerts with the plain text of the answer', async () => {
    // A profile that disappears behind the page's back: opening it fails in the program.
    const made = await program.api('POST', '/profile/', { ...savedRecord, active: false, name: '<b>Gone</b>' });
    assert.equal(made.status, 'success', made.message);
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    const row = page.locator('.profile-row', { hasText: '<b>Gone</b>' });
    await row.waitFor();
    assert.equal(await page.locator('.profile-row b').count(), 0, 'names are shown as text');
    // The states the page saw last stay, or it would drop the row on its own within a second.
    const before = await program.api('GET', '/profile/states/');
    const isStates = (url) => url.pathname === '/profile/states/';
    await page.route(isStates, (route) => route.fulfill({ json: before }));
    const removed = await program.api('DELETE', '/profile/', { id: made.data.id });
    assert.equal(removed.status, 'success', removed.message);
    await row.getByRole('button', { name: 'Edit' }).click();
    const alert = page.locator('.alert-area .alert');
    await alert.first().waitFor();
    assert.equal((await alert.locator('strong').textContent()).trim(), 'An error occurred!');
    assert.equal((await alert.locator('.alert-detail').textContent()).trim(), 'Value not found');
    assert.ok(await page.locator('.alert-backdrop').isVisible());
    await screenshot(page, 'alert');
    await alert.getByRole('button', { name: 'Close' }).click();
    await page.locator('.alert-backdrop').waitFor({ state: 'detached' });
    await page.unroute(isStates);
    await row.waitFor({ state: 'detached' });

    // An answer that is no JSON at all, such as the program's plain 404.
    await page.route((url) => url.pathname === '/profile/' && !url.search, (route) =>
      route.continue({ url: program.url + '/no-such-endpoint/' }));
    await page.getByRole('tab', { name: 'Sync Profiles' }).click();
    await alert.first().waitFor();
    const detail = (await alert.locator('.alert-detail').textContent()).trim();
    assert.match(detail, /404/);
    assert.match(detail, /404 page not found/);
    assert.equal(await alert.count(), 1, 'one alert for one click');
    await page.unrouteAll();
    await alert.getByRole('button', { name: 'Close' }).click();
    await page.locator('.alert-backdrop').waitFor({ state: 'detached' });
  });

  test('connecting with the password carries its +, &, # and % to the server unchanged', async () => {
    const tokenCalls = [];
    const onRequest = (r) => {
      if (pathOf(r.url()) === '/remote/token/') tokenCalls.push(r);
    };
    page.on('request', onRequest);
    await page.getByRole('button', { name: 'New Profile' }).click();
    await page.locator('#selectRemote').click();
    const remotePicker = page.locator('#remotePicker');
    await remotePicker.getByLabel('URL', { exact: true }).fill(server.url);
    await remotePicker.getByPlaceholder('Enter Username').fill(USER);
    await remotePicker.getByPlaceholder('Enter Password').fill(PASSWORD);
    await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).check();
    await remotePicker.getByRole('button', { name: 'Connect' }).click();
    await treeNode(remotePicker, ['docs']).waitFor();
    assert.equal(await remotePicker.locator('.client-error').count(), 0);
    assert.equal(tokenCalls.length, 0, 'no token is asked for');
    page.off('request', onRequest);

    await remotePicker.getByRole('button', { name: 'Change Client Connection' }).click();
    await remotePicker.getByPlaceholder('Enter Password').fill('wrong');
    await remotePicker.getByRole('button', { name: 'Connect' }).click();
    await remotePicker.locator('.client-error').waitFor();
    await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).uncheck();
    await remotePicker.getByRole('button', { name: 'Cancel' }).click();
    await remotePicker.waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  test('the page fits 1280 by 800 and 800 by 600, and every field has a label', async () => {
    const fits = () => page.evaluate(() =>
      document.documentElement.scrollWidth <= window.innerWidth);
    const unlabelled = () => page.evaluate(() =>
      Array.from(document.querySelectorAll('input, select, textarea'))
        .filter((e) => e.offsetParent !== null || e.closest('.modal.in'))
        .filter((e) => e.labels.length === 0 && !e.getAttribute('aria-label'))
        .map((e) => e.id || e.outerHTML));

    for (const viewport of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
      await page.setViewportSize(viewport);
      const size = `${viewport.width}x${viewport.height}`;
      await page.getByRole('tab', { name: 'Sync Profiles' }).click();
      assert.ok(await fits(), `main page at ${size} has no sideways scroll`);
      assert.ok(await page.getByRole('button', { name: 'New Profile' }).isVisible());

      await page.getByRole('button', { name: 'New Profile' }).click();
      await page.getByRole('button', { name: 'Advanced' }).click();
      assert.ok(await fits(), `editor at ${size} has no sideways scroll`);
      assert.deepEqual(await unlabelled(), [], `editor fields at ${size}`);
      await screenshot(page, `editor-${size}`);

      await page.locator('#selectRemote').click();
      const remotePicker = page.locator('#remotePicker');
      await remotePicker.getByRole('button', { name: 'Connect' }).waitFor();
      await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).check();
      await remotePicker.getByText('Warning! Your brinmoor password will be stored on your hard drive.').waitFor();
      assert.deepEqual(await unlabelled(), [], `remote picker fields at ${size}`);
      assert.ok(await remotePicker.getByRole('button', { name: 'Connect' }).isVisible());
      await screenshot(page, `remote-form-${size}`);
      await page.getByLabel('Use Password instead of Token to Sync', { exact: true }).uncheck();
      await remotePicker.getByRole('button', { name: 'Cancel' }).click();
      await remotePicker.waitFor({ state: 'hidden' });
      await page.getByRole('button', { name: 'Cancel' }).click();
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(pageErrors, []);
  });
});
