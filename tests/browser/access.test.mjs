// The page for everyone, against the real program: axe-core finds nothing serious in any view,
// no view scrolls sideways on a phone, the tabs say which is selected, the direction has words
// for screen readers, every row's buttons name their profile, and the focus goes back where it
// was when a dialog closes. Each view is photographed at both sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  NARROW, Stage, WIDE, accessibilityFindings, fitsWidth, screenshots, waitFor, waitForRemoteTree,
} from './harness.mjs';

const USER = 'carol';
const PASSWORD = 'open sesame';

describe('the page for everyone', () => {
  let stage;
  let program;
  let browser;
  let page;
  let pageErrors;
  const findings = {};

  before(async () => {
    stage = new Stage({ user: USER, password: PASSWORD, serverFolders: ['photos', 'letters'] });
    await stage.start();
    ({ program, browser, page, pageErrors } = stage);
    for (const [name, active] of [['Photos', true], ['Letters', false]]) {
      const folder = path.join(program.home, name);
      fs.mkdirSync(folder);
      await stage.addProfile(stage.profileInput(name, folder, { direction: active ? 0 : 2, active }));
    }
  });

  after(async () => {
    await stage?.stop();
    console.log(Object.entries(findings).map(([view, n]) => `axe_${view}=${n}`).join(' '));
  });

  // Checks the view as it stands at both sizes: nothing serious for axe, no sideways scroll.
  async function checkView(name) {
    for (const size of [NARROW, WIDE]) {
      await page.setViewportSize(size);
      const found = await accessibilityFindings(page);
      findings[name] = (findings[name] || 0) + found.length;
      assert.deepEqual(found, [], `${name} at ${size.width}x${size.height}`);
      assert.ok(await fitsWidth(page), `${name} at ${size.width}x${size.height} scrolls sideways`);
    }
    await screenshots(page, name);
  }

  const focusedId = () => page.evaluate(() => document.activeElement && document.activeElement.id);

  test('the sign-in form', async () => {
    await page.goto(program.url + '/');
    await page.getByPlaceholder('Secret').waitFor();
    await checkView('signin');
  });

  test('the profile table: tabs, direction words, buttons that name their profile', async () => {
    await page.goto(program.signInUrl);
    const photos = page.locator('.profile-row', { hasText: 'Photos' });
    await photos.locator('.profile-status', { hasText: 'Synchronized' }).waitFor();
    await page.locator('.profile-row', { hasText: 'Letters' }).getByText('Paused').waitFor();

    const profilesTab = page.getByRole('tab', { name: 'Sync Profiles' });
    const logTab = page.getByRole('tab', { name: 'Error Log' });
    assert.equal(await profilesTab.getAttribute('aria-selected'), 'true');
    assert.equal(await logTab.getAttribute('aria-selected'), 'false');

    assert.equal((await photos.locator('td.direction').innerText()).trim() !== '', true);
    assert.equal(await photos.locator('td.direction .sr-only').textContent(), 'Sync files to local and remote');
    for (const name of ['Pause Photos', 'Sync now: Photos', 'Edit Photos', 'Resume Letters', 'Edit Letters']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
    }
    assert.equal(await photos.locator('.profile-status').getAttribute('aria-live'), 'polite');
    await checkView('profiles');

    await logTab.click();
    await page.locator('.log-table').waitFor();
    assert.equal(await logTab.getAttribute('aria-selected'), 'true');
    assert.equal(await profilesTab.getAttribute('aria-selected'), 'false');
    await checkView('log');
    await profilesTab.click();
    await photos.waitFor();
  });

  test('the editor, with its errors, and the focus around its dialogs', async () => {
    const edit = page.getByRole('button', { name: 'Edit Photos', exact: true });
    await edit.click();
    await page.getByRole('heading', { name: 'Edit Profile' }).waitFor();
    assert.equal(await focusedId(), 'profileName', 'the editor starts at its first field');
    await page.getByRole('button', { name: 'Advanced' }).click();
    await checkView('editor');

    await page.getByLabel('Name', { exact: true }).fill('');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#name-error').waitFor();
    await checkView('editor-errors');
    await page.getByLabel('Name', { exact: true }).fill('Photos');

    // The local picker gives the focus back to the button that opened it.
    const localPicker = page.locator('#localPicker');
    await page.locator('#selectLocal').click();
    await localPicker.locator('.tree-root a.tree-name').first().waitFor();
    await checkView('local-picker');
    await localPicker.getByRole('button', { name: 'Cancel' }).click();
    await localPicker.waitFor({ state: 'hidden' });
    await waitFor('the focus back on the local Select', async () => (await focusedId()) === 'selectLocal');

    // The remote picker with a refused address and its details.
    const remotePicker = page.locator('#remotePicker');
    await page.locator('#selectRemote').click();
    // The profile's stored token connects at once.
    // The root's folders listed: the dialog has stopped growing, and a click lands where it
    // was aimed.
    await waitForRemoteTree(remotePicker);
    await checkView('remote-picker-tree');
    await remotePicker.getByRole('button', { name: 'Change Client Connection' }).click();
    await remotePicker.getByLabel('URL', { exact: true }).fill('localhost:8080');
    await remotePicker.getByRole('button', { name: 'Connect', exact: true }).click();
    await remotePicker.locator('.client-error').waitFor();
    await checkView('remote-picker');
    await remotePicker.getByRole('button', { name: 'Cancel' }).click();
    await remotePicker.waitFor({ state: 'hidden' });
    await waitFor('the focus back on the remote Select', async () => (await focusedId()) === 'selectRemote');

    const dialog = page.getByRole('dialog', { name: /^Delete the sync profile/ });
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await dialog.waitFor();
    await checkView('delete-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    await waitFor('the focus back on Delete', async () => (await focusedId()) === 'deleteProfile');

    await page.getByRole('button', { name: 'Cancel' }).click();
    await waitFor('the focus back on the row that was edited', () => page.evaluate(() =>
      document.activeElement.getAttribute('aria-label') === 'Edit Photos'));
    assert.deepEqual(pageErrors, []);
  });

  test('a field the user goes to while a dialog fades in keeps the focus', async () => {
    await page.getByRole('button', { name: 'New Profile' }).click();
    const remotePicker = page.locator('#remotePicker');
    await page.evaluate(() => {
      window.remotePickerShown = new Promise((resolve) => $('#remotePicker').one('shown.bs.modal', resolve));
    });
    await page.locator('#selectRemote').click();
    const user = remotePicker.getByPlaceholder('Enter Username');
    await user.waitFor();
    await user.focus();
    await page.evaluate(() => window.remotePickerShown);
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'Enter Username');
    await remotePicker.getByRole('button', { name: 'Cancel' }).click();
    await remotePicker.waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(pageErrors, []);
  });
});
