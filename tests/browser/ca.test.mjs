// The CA dialog in Chromium: the hierarchy of a fresh root, an intermediate
// made from the dialog (its key password, shown once, opens the stored key
// file, judged by openssl), the root key exported to a file openssl opens,
// the root taken offline with the confirmation, and a rollover that sends
// the chosen root.key with that one request. Pictures at desktop and phone
// width, light and dark; axe-core on each state.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {assertAccessible, rootPassword, screenshotBoth, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

async function pictures(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.evaluate((s) => document.documentElement.setAttribute('data-bs-theme', s), scheme);
    await assertAccessible(page, `${name} (${scheme})`);
    await screenshotBoth(page, `ca-${name}-${scheme}`);
  }
}

test('the CA dialog creates an intermediate, exports the root key and takes the root offline', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#ca_button');
  await page.waitForFunction(() => document.getElementById('ca_hierarchy').childElementCount === 1);
  assert.match(await page.textContent('#ca_hierarchy'), /root online/);
  await pictures(page, 'root-only');

  await page.fill('#ca_password', 'not the password');
  await page.click('#ca_create');
  await page.waitForSelector('#ca_error:not(.d-none)');
  assert.match(await page.textContent('#ca_error'), /incorrect password/);

  await page.fill('#ca_password', rootPassword);
  await page.click('#ca_create');
  await page.waitForSelector('#ca_key_box:not(.d-none)');
  await page.waitForFunction(() => document.getElementById('ca_hierarchy').childElementCount === 2);
  const keyPassword = await page.textContent('#ca_key_password');
  const issuing = path.join(shared.server.store, 'root', 'issuing');
  const id = fs.readFileSync(path.join(issuing, 'current'), 'utf8').trim();
  execFileSync('openssl', ['pkey', '-noout', '-in', path.join(issuing, id, 'key.pem'),
                           '-passin', `pass:${keyPassword}`]);
  assert.match(await page.textContent('#ca_hierarchy'), /current\s*unlocked/);
  await pictures(page, 'intermediate');

  const download = page.waitForEvent('download');
  await page.click('#ca_export');
  const saved = await download;
  assert.equal(saved.suggestedFilename(), 'root.key');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-ca-'));
  const rootKey = path.join(dir, 'root.key');
  await saved.saveAs(rootKey);
  execFileSync('openssl', ['pkey', '-noout', '-in', rootKey, '-passin', `pass:${rootPassword}`]);

  await page.fill('#ca_confirm', 'I have saved root.key');
  await page.click('#ca_offline');
  await page.waitForFunction(() => /root offline/.test(document.getElementById('ca_hierarchy').textContent));
  assert.equal(fs.existsSync(path.join(shared.server.store, 'root', 'root.key')), false);
  await page.waitForSelector('#ca_root_key_box:not(.d-none)');
  await pictures(page, 'offline');

  // A rollover with the root offline: refused without the file, done with it.
  await page.fill('#ca_password', rootPassword);
  await page.click('#ca_create');
  await page.waitForFunction(() => /rootKey/.test(document.getElementById('ca_error').textContent));
  await page.setInputFiles('#ca_root_key', rootKey);
  await page.click('#ca_create');
  await page.waitForFunction(() => document.getElementById('ca_hierarchy').childElementCount === 3);
  assert.match(await page.textContent('#ca_hierarchy'), /retired/);
  fs.rmSync(dir, {recursive: true, force: true});

  // Closing the dialog drops the key password and the typed secrets.
  await page.click('#ca .btn-close');
  await page.waitForSelector('#ca', {state: 'hidden'});
  assert.equal(await page.evaluate((p) => document.documentElement.outerHTML.includes(p), keyPassword), false);
  assert.equal(await page.inputValue('#ca_password'), '');
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
