// Signing a pasted request and issuing a client certificate from the page,
// in Chromium: the names shown before signing, the stored certificate judged
// by openssl, and the create dialog's profile choice.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {assertAccessible, fillFields, rootFormFields, rootPassword, screenshotBoth, useServerAndBrowser} from
    './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});
const empty = useServerAndBrowser();

test('a pasted request is shown, then signed for the key it names', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-sign-'));
  execFileSync('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                           '-nodes', '-keyout', path.join(dir, 'key.pem'), '-out',
                           path.join(dir, 'req.csr'), '-subj', '/CN=nas',
                           '-addext', 'subjectAltName=DNS:nas.home.arpa,IP:192.168.1.9'],
               {stdio: 'ignore'});
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#sign_button');
  await page.waitForSelector('#sign_request', {state: 'visible'});
  await page.fill('#sign_csr', 'not a request');
  await page.waitForFunction(
      () => /not a PKCS #10/.test(document.getElementById('sign_names').textContent));
  await page.fill('#sign_csr', fs.readFileSync(path.join(dir, 'req.csr'), 'utf8'));
  await page.waitForFunction(
      () => document.getElementById('sign_names').textContent.includes('nas.home.arpa, 192.168.1.9'));
  assert.match(await page.textContent('#sign_names'), /Stored as: nas\.home\.arpa/);
  await assertAccessible(page, 'sign dialog with a request');
  await screenshotBoth(page, 'sign-request');
  await page.emulateMedia({colorScheme: 'dark'});
  await screenshotBoth(page, 'sign-request-dark');
  await page.emulateMedia({colorScheme: 'light'});

  await page.fill('#sign_password', rootPassword);
  await page.click('#sign_submit');
  await page.waitForSelector('#sign_request', {state: 'hidden'});
  const crt = path.join(shared.server.store, 'nas.home.arpa', 'nas.home.arpa.crt');
  assert.equal(fs.existsSync(path.join(shared.server.store, 'nas.home.arpa', 'nas.home.arpa.key')), false);
  assert.equal(execFileSync('openssl', ['x509', '-in', crt, '-noout', '-pubkey'], {encoding: 'utf8'}),
               execFileSync('openssl', ['pkey', '-in', path.join(dir, 'key.pem'), '-pubout'],
                            {encoding: 'utf8'}));
  execFileSync('openssl', ['verify', '-purpose', 'sslserver', '-CAfile',
                           path.join(shared.server.store, 'root', 'root.crt'), crt]);
  // The root password does not stay in the page.
  assert.equal(await page.inputValue('#sign_password'), '');
  fs.rmSync(dir, {recursive: true, force: true});
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

test('the create dialog issues a client certificate with an e-mail name', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('[data-bs-target="#create_certificate"]');
  await page.waitForSelector('#create_certificate', {state: 'visible'});
  await page.selectOption('#profile', 'client');
  assert.equal(await page.isVisible('#domain'), false);
  assert.equal(await page.isVisible('#email'), true);
  await page.fill('#commonname', 'alice');
  await page.fill('#email', 'alice@home.example');
  await page.fill('#password', rootPassword);
  await assertAccessible(page, 'create dialog, client profile');
  await screenshotBoth(page, 'create-client');
  await page.click('#createcert');
  await page.waitForSelector('#create_certificate', {state: 'hidden'});
  const crt = path.join(shared.server.store, 'alice', 'alice.crt');
  const text = execFileSync('openssl', ['x509', '-in', crt, '-noout', '-text'], {encoding: 'utf8'});
  assert.match(text, /TLS Web Client Authentication\n/);
  assert.match(text, /email:alice@home\.example\n/);
  execFileSync('openssl', ['verify', '-purpose', 'sslclient', '-CAfile',
                           path.join(shared.server.store, 'root', 'root.crt'), crt]);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

test('the root dialog makes a root that limits no purpose', async () => {
  const view = await empty.openPage();
  const {page} = view;
  await page.goto(view.url);
  const dialog = page.locator('#createRootCertificate');
  await dialog.waitFor({state: 'visible'});
  await fillFields(page, rootFormFields());
  await page.selectOption('#rootPurposes', 'any');
  await assertAccessible(page, 'root dialog with the purpose choice');
  const created = view.dialogs.next('Root certificate created successfully');
  await page.click('#createRootCrt');
  await created;
  await dialog.waitFor({state: 'hidden'});
  const text = execFileSync('openssl', ['x509', '-in', path.join(empty.server.store, 'root', 'root.crt'),
                                        '-noout', '-text'], {encoding: 'utf8'});
  assert.doesNotMatch(text, /Extended Key Usage/);
  assert.match(text, /CA:TRUE/);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
