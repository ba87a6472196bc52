// The ACME dialog in Chromium: enabling with a wrong and then the right root
// password, the state and directory it shows, the key password (it must open
// the intermediate key, judged by openssl) at enabling and again on request,
// gone from the page once the dialog closes, and a new external account key.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import path from 'node:path';
import {test} from 'node:test';

import {rootPassword, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

test('the ACME dialog enables the intermediate and makes binding keys', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#acme_button');
  await page.waitForFunction(() => document.getElementById('acme_state').textContent === 'disabled');
  assert.equal(await page.textContent('#acme_directory'), `${shared.server.url}/acme/directory`);
  assert.equal(await page.isVisible('#acme_empty'), true);

  await page.fill('#acme_password', 'not the password');
  await page.fill('#acme_domains', 'home.arpa, example.test');
  await page.click('#acme_enable');
  await page.waitForSelector('#acme_error:not(.d-none)');
  assert.match(await page.textContent('#acme_error'), /wrong password/);

  await page.fill('#acme_password', rootPassword);
  await page.click('#acme_enable');
  await page.waitForSelector('#acme_key_box:not(.d-none)');
  await page.waitForFunction(() => document.getElementById('acme_state').textContent === 'ready');
  const keyPassword = await page.textContent('#acme_key_password');
  assert.equal(keyPassword.length, 43);
  assert.equal(await page.inputValue('#acme_password'), '');
  const keyFile = path.join(shared.server.store, 'root', 'acme', 'intermediate.key');
  const opened = execFileSync('openssl', ['pkey', '-in', keyFile, '-passin', `pass:${keyPassword}`, '-noout', '-text'],
                              {encoding: 'utf8'});
  assert.match(opened, /prime256v1|P-256/);

  await page.click('#acme_eab');
  await page.waitForSelector('#acme_eab_result:not(.d-none)');
  assert.match(await page.textContent('#acme_eab_kid'), /^[A-Za-z0-9_-]{16}$/);
  assert.match(await page.textContent('#acme_eab_hmac'), /^[A-Za-z0-9_-]{43}$/);
  assert.deepEqual(view.pageErrors, []);
  // The one refused attempt is the only failed request Chromium reports.
  assert.deepEqual(view.consoleErrors,
                   ['Failed to load resource: the server responded with a status of 403 (Forbidden)']);
  await view.context.close();
});

test('the ACME dialog shows the key password again on request and forgets it on closing', async () => {
  // Runs after the test above has enabled ACME in this server.
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#acme_button');
  await page.waitForFunction(() => document.getElementById('acme_state').textContent === 'ready');
  assert.equal(await page.isVisible('#acme_key_box'), false);

  await page.fill('#acme_keypass_password', 'not the password');
  await page.click('#acme_keypass_show');
  await page.waitForSelector('#acme_error:not(.d-none)');
  assert.match(await page.textContent('#acme_error'), /wrong password/);
  assert.equal(await page.isVisible('#acme_key_box'), false);

  await page.fill('#acme_keypass_password', rootPassword);
  await page.click('#acme_keypass_show');
  await page.waitForSelector('#acme_key_box:not(.d-none)');
  const keyPassword = await page.textContent('#acme_key_password');
  assert.equal(await page.inputValue('#acme_keypass_password'), '');
  assert.equal(await page.isVisible('#acme_error'), false);
  const keyFile = path.join(shared.server.store, 'root', 'acme', 'intermediate.key');
  execFileSync('openssl', ['pkey', '-in', keyFile, '-passin', `pass:${keyPassword}`, '-noout']);

  // Closing the dialog drops it from the page.
  await page.click('#acme .btn-close');
  await page.waitForSelector('#acme', {state: 'hidden'});
  assert.equal(await page.evaluate((p) => document.documentElement.outerHTML.includes(p), keyPassword),
               false);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
