// What a profile that does not run shows in the browser, against the real program: a profile
// whose server went away says that it cannot reach it and when it tries again, one whose folder
// went away says that; a profile that
// waits for the user's word on a burst of deletions shows the reason and the two answers, and
// the answer goes to the program. The program cannot be made to pause on deletions from here,
// so the state answer of that one profile is given by the test, while everything else (the
// list, the other statuses, the program's refusal of an answer nobody asked for) is real.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DevServer, Stage, makeTempDir, screenshot } from './harness.mjs';

const USER = 'bob';
const PASSWORD = 'secret words';
const DETAIL = '30 of 40 files were deleted on this computer';

function profileInput(name, localPath, server) {
  return {
    name, direction: 0, conflictResolution: 0, conflictDurationSeconds: 0, active: true,
    ignore: [], localPath, remotePath: '/v1/file/docs',
    client: { url: server.url, user: USER, password: PASSWORD, token: '' },
  };
}

describe('profile states in the browser', () => {
  let stage;
  let server;
  let goneRoot;
  let goneServer;
  let program;
  let page;
  let pageErrors;
  let reachable;

  before(async () => {
    stage = new Stage({
      user: USER, password: PASSWORD, serverFolders: ['docs', 'other'],
      // Long enough that the pending restart stays on the page while the test looks at it.
      env: { BRINMOOR_RESTART_MS: '600000' },
    });
    await stage.start();
    ({ server, program, page, pageErrors } = stage);
    goneRoot = makeTempDir('brinmoor-gone-');
    fs.mkdirSync(path.join(goneRoot, 'docs'));
    goneServer = await DevServer.start(goneRoot, USER, PASSWORD);

    const folders = ['Near', 'Far', 'Moved'].map((name) => {
      const folder = path.join(program.home, name);
      fs.mkdirSync(folder);
      return folder;
    });
    const near = await program.api('POST', '/profile/', profileInput('Near', folders[0], server));
    const far = await program.api('POST', '/profile/', profileInput('Gone', folders[1], goneServer));
    assert.equal(near.status, 'success', near.message);
    const moved = await program.api('POST', '/profile/', {
      ...profileInput('Moved', folders[2], server), remotePath: '/v1/file/other',
    });
    assert.equal(far.status, 'success', far.message);
    assert.equal(moved.status, 'success', moved.message);
    reachable = near.data;

    // The second server goes away and the third profile's folder too; at the next start
    // neither profile can start.
    await program.stop();
    await goneServer.stop();
    goneServer = undefined;
    fs.rmSync(folders[2], { recursive: true });
    await program.start();
  });

  after(async () => {
    await stage?.stop();
    await goneServer?.stop();
    if (goneRoot) fs.rmSync(goneRoot, { recursive: true, force: true });
  });

  test('a profile whose server is gone says so and when it tries again', async () => {
    await page.goto(program.signInUrl);
    const row = page.locator('.profile-row', { hasText: 'Gone' });
    const status = row.locator('.profile-status');
    await status.getByText('Cannot reach the server').waitFor();
    await status.getByText(/^Next try at \S/).waitFor();
    const reason = (await status.locator('.state-reason').textContent()).trim();
    assert.ok(reason.length > 0, 'the reason is given');
    assert.equal(await status.getByRole('button', { name: /Delete them|Restore/ }).count(), 0);
    assert.equal(await status.getAttribute('aria-live'), 'polite', 'changes are announced');

    const near = page.locator('.profile-row', { hasText: 'Near' }).locator('.profile-status');
    await near.getByText('Synchronized').waitFor();
    assert.equal(await near.locator('.state-reason').count(), 0, 'a profile in step has nothing to explain');
    await screenshot(page, 'state-retrying');
  });

  test('a profile whose local folder is gone says so, and why', async () => {
    const status = page.locator('.profile-row', { hasText: 'Moved' }).locator('.profile-status');
    await status.getByText('Local folder missing').waitFor();
    assert.ok((await status.locator('.state-reason').textContent()).trim().length > 0);
    assert.equal(await status.getByText('Synchronized').count(), 0);
  });

  test('a burst of deletions asks for the user\'s word, and the answer goes to the program', async () => {
    let paused = true;
    await page.route((url) => url.pathname === '/profile/states/', async (route) => {
      if (!paused) return route.continue();
      const real = await route.fetch();
      const answer = await real.json();
      answer.data[reachable.id] = {
        ...answer.data[reachable.id], status: 'Synchronized', count: 0,
        state: 'awaitingConfirmation', detail: DETAIL, sync: 'awaitingConfirmation', reason: DETAIL,
      };
      return route.fulfill({ response: real, json: answer });
    });
    const status = page.locator('.profile-row', { hasText: 'Near' }).locator('.profile-status');
    await status.getByText('Waiting for your confirmation').waitFor();
    assert.equal((await status.locator('.state-reason').textContent()).trim(), DETAIL);
    assert.equal(await status.getByText('Next try at').count(), 0, 'only the user restarts it');
    await screenshot(page, 'state-awaiting-confirmation');

    // The program itself refuses the answer, since it asked nothing: the page says why.
    const [refused] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/profile/deletions/'),
      status.getByRole('button', { name: 'Delete them on the other side too' }).click(),
    ]);
    assert.deepEqual(JSON.parse(refused.postData()), { id: reachable.id, action: 'continue' });
    const alert = page.locator('.alert-area .alert');
    await alert.first().waitFor();
    assert.equal((await alert.locator('.alert-detail').textContent()).trim(),
      'This sync profile is not waiting for a confirmation');
    await alert.getByRole('button', { name: 'Close' }).click();
    await page.locator('.alert-backdrop').waitFor({ state: 'detached' });

    // Answered as the program answers a profile that asked: the row asks for its status again.
    const sent = [];
    await page.route((url) => url.pathname === '/profile/deletions/', (route) => {
      sent.push(JSON.parse(route.request().postData()));
      paused = false;
      return route.fulfill({ contentType: 'application/json', body: '{"status":"success"}' });
    });
    await status.getByRole('button', { name: 'Restore the deleted files' }).click();
    await status.getByText('Synchronized').waitFor();
    assert.deepEqual(sent, [{ id: reachable.id, action: 'restore' }]);
    assert.equal(await status.getByRole('button', { name: /Delete them|Restore/ }).count(), 0);
    await page.unrouteAll();
    assert.deepEqual(pageErrors, []);
  });
});
