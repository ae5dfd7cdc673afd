// Signing in to the page: without a session the page is a form that asks for the secret and
// names its file; a wrong secret is refused with a word, the right one opens the application,
// and the secret leaves the address bar.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Stage, screenshot } from './harness.mjs';

describe('signing in to the page', () => {
  let stage;
  let program;
  let page;
  let pageErrors;

  before(async () => {
    stage = new Stage();
    await stage.start();
    ({ program, page, pageErrors } = stage);
  });

  after(async () => {
    await stage?.stop();
  });

  const secretField = () => page.getByPlaceholder('Secret');
  const signIn = () => page.getByRole('button', { name: 'Sign in' });

  test('the page without a session asks for the secret and says where it is', async () => {
    await page.goto(program.url + '/');
    await secretField().waitFor();
    const told = await page.locator('#token-file').textContent();
    assert.equal(told, path.join(program.dataDir, 'api-token'));
    assert.equal(await page.locator('.profile-table').count(), 0);
    const refused = await page.evaluate(async () => (await fetch('/profile/')).status);
    assert.equal(refused, 401, 'the API stays closed without a session');
    await screenshot(page, 'signin-form');
  });

  test('a wrong secret is refused with a word', async () => {
    await secretField().fill('x'.repeat(43));
    await signIn().click();
    await page.getByText("That is not this program's secret.").waitFor();
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/');
    assert.equal(await page.locator('.profile-table').count(), 0);
  });

  test('the right secret opens the application and leaves the address bar', async () => {
    await secretField().fill(program.token);
    await signIn().click();
    await page.locator('.profile-table').waitFor();
    assert.equal(page.url(), program.url + '/');
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === `brinmoor-session-${program.port}`);
    assert.ok(session, 'a session cookie is set');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(await page.evaluate(() => document.cookie), '', 'scripts cannot read it');

    await page.reload();
    await page.locator('.profile-table').waitFor();
    assert.deepEqual(pageErrors, []);
  });
});
