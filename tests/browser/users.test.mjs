// People in Chromium: the root password's admin adds the first account in
// the Users dialog, which switches the login dialog to name and password;
// the new admin sets up a second factor from the QR code's address with
// codes made by oathtool, and the next login takes name, password and code.
// The audit dialog shows who did what and filters by user.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {
  assertAccessible, createRoot, openPage, rootPassword, screenshot, screenshotBoth,
  useServerAndBrowser,
} from './lib/harness.mjs';

const shared = useServerAndBrowser({server: {requireLogin: true}});

// The code of a Base32 secret at now + offset seconds, made by oathtool.
function totp(secret, offsetSeconds = 0) {
  const at = new Date(Date.now() + offsetSeconds * 1000).toISOString().replace('T', ' ').slice(0, 19);
  return execFileSync('oathtool', ['--totp', '-b', `--now=${at} UTC`, secret], {encoding: 'utf8'}).trim();
}

async function logIn(page, fields) {
  await page.locator('#login').waitFor({state: 'visible'});
  if (fields.user !== undefined) {
    await page.locator('#loginuser_box').waitFor({state: 'visible'});
    await page.fill('#loginuser', fields.user);
  }
  await page.fill('#loginpassword', fields.password);
  if (fields.code !== undefined) await page.fill('#logincode', fields.code);
  await page.click('#loginbutton');
}

// Light and dark, desktop and phone.
async function pictures(page, name) {
  await screenshotBoth(page, `${name}-light`);
  await page.emulateMedia({colorScheme: 'dark'});
  await screenshotBoth(page, `${name}-dark`);
  await page.emulateMedia({colorScheme: 'light'});
}

test('the first account, a second factor, and a login with user and code', async () => {
  await createRoot(shared.server);
  const view = await openPage(shared.browser, shared.server);
  const {page} = view;
  await page.goto(view.url);

  // No accounts: the root password alone, no user field.
  await page.locator('#login').waitFor({state: 'visible'});
  assert.equal(await page.locator('#loginuser_box').isVisible(), false);
  await logIn(page, {password: rootPassword});
  await page.locator('#login').waitFor({state: 'hidden'});

  await page.locator('#users_button').click();
  await page.locator('#users').waitFor({state: 'visible'});
  await page.locator('#users_mode', {hasText: 'No accounts yet'}).waitFor();
  await assertAccessible(page, 'Users dialog without accounts');
  await page.fill('#users_name', 'alice');
  await page.selectOption('#users_role', 'admin');
  await page.fill('#users_password', 'alice-password');
  await page.click('#users_form button[type=submit]');

  // The first account ended the root password's session: the login comes
  // up and now asks for a name.
  await page.locator('#loginuser_box').waitFor({state: 'visible'});
  await assertAccessible(page, 'login dialog with accounts');
  await pictures(page, 'login-accounts');
  await logIn(page, {user: 'alice', password: rootPassword});
  await page.locator('#loginerror', {hasText: 'incorrect password'}).waitFor();
  await logIn(page, {user: 'alice', password: 'alice-password'});
  await page.locator('#login').waitFor({state: 'hidden'});
  // The Users dialog, still open beneath the login, now lists her.
  await page.locator('#users_rows td', {hasText: 'alice'}).waitFor();
  await assertAccessible(page, 'Users dialog');
  await pictures(page, 'users-dialog');
  await page.click('#users .btn-close');
  await page.locator('#users').waitFor({state: 'hidden'});

  // My account: set up the second factor from the QR code's address.
  await page.locator('#account_button').click();
  await page.locator('#account_who', {hasText: 'Logged in as alice'}).waitFor();
  await page.click('#account_totp_begin');
  await page.locator('#account_totp_qr svg').waitFor();
  const uri = await page.textContent('#account_totp_uri');
  const secret = /secret=([A-Z2-7]+)/.exec(uri)[1];
  // The QR code reads back, with zbarimg, as the address shown.
  const picture = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-users-')), 'qr.png');
  await page.locator('#account_totp_qr svg').screenshot({path: picture});
  assert.equal(execFileSync('zbarimg', ['--raw', '-q', picture], {encoding: 'utf8'}).trim(), uri);
  fs.rmSync(path.dirname(picture), {recursive: true, force: true});
  await assertAccessible(page, 'My account with the QR code');
  await pictures(page, 'account-totp');
  await page.fill('#account_totp_code', totp(secret));
  await page.click('#account_totp_form button[type=submit]');
  await page.locator('#account_totp_state', {hasText: 'On:'}).waitFor();

  // A token, shown once.
  await page.fill('#account_token_name', 'ci');
  await page.selectOption('#account_token_role', 'viewer');
  await page.click('#account_token_form button[type=submit]');
  await page.locator('#account_token_text', {hasText: /^vt_[0-9a-f]{64}$/}).waitFor();
  await page.locator('#account_tokens td', {hasText: 'ci'}).first().waitFor();
  await assertAccessible(page, 'My account with a new token');
  await page.click('#account .btn-close');
  await page.locator('#account').waitFor({state: 'hidden'});

  // Log out; the next login needs the code, and a spent one fails.
  await page.click('#logout');
  await logIn(page, {user: 'alice', password: 'alice-password', code: ''});
  await page.locator('#loginerror', {hasText: 'code required'}).waitFor();
  await logIn(page, {user: 'alice', password: 'alice-password', code: totp(secret, 30)});
  await page.locator('#login').waitFor({state: 'hidden'});

  // The audit dialog names who acted, and filters by user.
  await page.evaluate(() => showModal('audit_log'));
  await page.locator('#audit_entries td', {hasText: 'root-password'}).first().waitFor();
  await page.fill('#audit_filter_user', 'alice');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('#audit_entries tr')].every((tr) => tr.children[2].textContent.includes('alice')));
  await page.fill('#audit_filter_action', 'user.totp');
  await page.waitForFunction(() => document.querySelectorAll('#audit_entries tr').length >= 1);
  await assertAccessible(page, 'audit dialog filtered');
  await screenshot(page, 'audit-filtered');
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
