// The SSH dialog in Chromium: making the CA keys with a wrong and then the
// right root password (the keys' password shown once opens the key file,
// judged by openssl), the configuration lines it offers, and signing a pasted
// public key into a certificate ssh-keygen reads.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {assertAccessible, rootPassword, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

test('the SSH dialog makes the CA keys and signs a pasted key', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#ssh_button');
  await page.waitForFunction(() => document.getElementById('ssh_state').textContent === 'absent');
  await assertAccessible(page, 'SSH dialog');

  await page.fill('#ssh_password', 'not the password');
  await page.click('#ssh_create');
  await page.waitForSelector('#ssh_error:not(.d-none)');
  assert.match(await page.textContent('#ssh_error'), /incorrect password/);

  await page.fill('#ssh_password', rootPassword);
  await page.click('#ssh_create');
  await page.waitForSelector('#ssh_key_box:not(.d-none)');
  await page.waitForFunction(() => document.getElementById('ssh_state').textContent === 'ready');
  await assertAccessible(page, 'SSH dialog with the CA keys');
  const keyPassword = await page.textContent('#ssh_key_password');
  const keyFile = path.join(shared.server.store, 'root', 'ssh', 'user_ca.key');
  execFileSync('openssl', ['pkey', '-in', keyFile, '-passin', `pass:${keyPassword}`, '-noout']);
  const hostCa = fs.readFileSync(path.join(shared.server.store, 'root', 'ssh', 'host_ca.pub'), 'utf8').trim();
  assert.equal(await page.inputValue('#ssh_known_hosts'), `@cert-authority * ${hostCa}`);
  assert.match(await page.inputValue('#ssh_sshd_config'), /^TrustedUserCAKeys /);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-ssh-'));
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'page', '-f', path.join(dir, 'k')]);
  await page.fill('#ssh_public_key', fs.readFileSync(path.join(dir, 'k.pub'), 'utf8'));
  await page.fill('#ssh_principals', 'alice bob');
  await page.fill('#ssh_key_id', 'from the page');
  await page.click('#ssh_sign');
  await page.waitForSelector('#ssh_result:not(.d-none)');
  fs.writeFileSync(path.join(dir, 'k-cert.pub'), `${await page.inputValue('#ssh_certificate')}\n`);
  const shown = execFileSync('ssh-keygen', ['-L', '-f', path.join(dir, 'k-cert.pub')], {encoding: 'utf8'});
  assert.match(shown, /user certificate/);
  assert.match(shown, /Key ID: "from the page"/);
  assert.match(shown, new RegExp(`Serial: ${await page.textContent('#ssh_serial')}\\n`));
  assert.match(shown, /Principals: \n\s+alice\n\s+bob\n/);
  fs.rmSync(dir, {recursive: true, force: true});

  // Closing the dialog drops the keys' password from the page.
  await page.click('#ssh .btn-close');
  await page.waitForSelector('#ssh', {state: 'hidden'});
  assert.equal(await page.evaluate((p) => document.documentElement.outerHTML.includes(p), keyPassword), false);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
