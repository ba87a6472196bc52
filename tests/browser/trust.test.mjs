// The "Trust this CA" dialog and the card's download menu in Chromium,
// judged by openssl and zbarimg: the fingerprint shown is the root's, the QR
// code reads as the certificate's address, and each download opens.
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {createCert, rootPassword, screenshotBoth, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({
  root: true,
  prepare: (server) => createCert(server, {
    dns: ['nas.home.arpa'],
    commonname: 'NAS',
    organizationname: ['Home'],
    organizationunit: ['Storage'],
    password: rootPassword,
  }),
});
let work;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-trust-'));
});

after(() => {
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

const openssl = (args, options = {}) => execFileSync('openssl', args, {encoding: 'utf8', ...options});
const rootFile = () => path.join(shared.server.store, 'root', 'root.crt');

// Saves the download a click starts and returns its path and suggested name.
async function download(page, click) {
  const started = page.waitForEvent('download');
  await click();
  const saved = await started;
  const file = path.join(work, saved.suggestedFilename());
  await saved.saveAs(file);
  return {file, name: saved.suggestedFilename(), url: saved.url()};
}

test('the trust dialog shows the root as openssl sees it, with a readable QR code', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#trust_button');
  const dialog = page.locator('#trust_ca');
  await dialog.waitFor({state: 'visible'});
  await page.waitForFunction(() => document.getElementById('trust_fingerprint').textContent !== '');

  const expected = openssl(['x509', '-in', rootFile(), '-noout', '-fingerprint', '-sha256']).trim();
  assert.equal(await page.textContent('#trust_fingerprint'), expected.split('=')[1]);
  assert.match(await page.textContent('#trust_subject'), /CN = Home Root CA/);
  assert.match(await page.textContent('#trust_validity'), /\d{4}.*–.*\d{4}/);
  assert.equal(await page.isVisible('#trust_missing'), false);

  // The QR code as a phone camera would see it: a picture of the element.
  const address = shared.server.url + '/ca.crt';
  assert.equal(await page.textContent('#trust_address'), address);
  const picture = path.join(work, 'qr.png');
  await page.locator('#trust_qr svg').screenshot({path: picture});
  assert.equal(execFileSync('zbarimg', ['--raw', '-q', picture], {encoding: 'utf8'}).trim(), address);
  await screenshotBoth(page, 'trust');

  // The three downloads, each judged by a tool of its own.
  const der = await download(page, () => page.click('#trust_crt'));
  assert.equal(der.name, 'ca.crt');
  assert.equal(openssl(['x509', '-inform', 'DER', '-in', der.file, '-noout', '-fingerprint', '-sha256']).trim(),
               expected);
  const pem = await download(page, () => page.click('#trust_pem'));
  assert.equal(pem.name, 'ca.pem');
  assert.equal(fs.readFileSync(pem.file, 'utf8'), openssl(['x509', '-in', rootFile()]));
  const profile = await download(page, () => page.click('#trust_mobileconfig'));
  assert.equal(profile.name, 'ca.mobileconfig');
  const script = 'import plistlib, sys\n' +
      'p = plistlib.load(open(sys.argv[1], "rb"))\n' +
      'print(p["PayloadContent"][0]["PayloadType"])\n' +
      'assert p["PayloadContent"][0]["PayloadContent"] == open(sys.argv[2], "rb").read()';
  assert.equal(execFileSync('python3', ['-c', script, profile.file, der.file], {encoding: 'utf8'}),
               'com.apple.security.root\n');

  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
  await view.context.close();
});

test('the download menu gives the full chain and PKCS #12 files', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  const card = page.locator('#cards .card').first();
  const openMenu = () => card.getByText('Download', {exact: true}).click();

  await openMenu();
  assert.deepEqual(await card.locator('.dropdown-menu .dropdown-item').allTextContents(),
                   ['Certificate and key (.zip)', 'Full chain (.pem)', 'PKCS #12 (.p12)…']);
  await screenshotBoth(page, 'download-menu');
  const chain = await download(page, () => card.locator('a.download-fullchain').click());
  assert.equal(chain.name, 'nas.home.arpa-fullchain.pem');
  assert.equal(openssl(['verify', '-CAfile', rootFile(), '-untrusted', chain.file, chain.file]),
               `${chain.file}: OK\n`);

  // PKCS #12: differing passwords are caught before anything is sent.
  await openMenu();
  await card.locator('.download-pkcs12').click();
  const dialog = page.locator('#pkcs12');
  await dialog.waitFor({state: 'visible'});
  assert.equal(await page.textContent('#pkcs12_domain'), 'nas.home.arpa');
  await page.fill('#pkcs12_password', 'file-secret');
  await page.fill('#pkcs12_repeat', 'file-secrets');
  const differ = view.dialogs.next('The passwords differ');
  await page.click('#pkcs12_download');
  await differ;
  assert.equal(view.requests.filter((r) => r.path === '/api/certs/pkcs12').length, 0);

  for (const legacy of [false, true]) {
    if (!(await dialog.isVisible())) {
      await openMenu();
      await card.locator('.download-pkcs12').click();
      await dialog.waitFor({state: 'visible'});
    }
    await page.fill('#pkcs12_password', 'file-secret');
    await page.fill('#pkcs12_repeat', 'file-secret');
    await page.setChecked('#pkcs12_legacy', legacy);
    const p12 = await download(page, () => page.click('#pkcs12_download'));
    await dialog.waitFor({state: 'hidden'});
    assert.equal(p12.name, 'nas.home.arpa.p12');
    const args = ['pkcs12', '-in', p12.file, '-info', '-noout', '-passin', 'pass:file-secret'];
    // openssl prints the -info lines on standard error.
    const run = spawnSync('openssl', legacy ? [...args, '-legacy'] : args, {encoding: 'utf8'});
    assert.equal(run.status, 0, run.stderr);
    const info = run.stdout + run.stderr;
    const shrouded = legacy ? 'Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC' :
                              'Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC';
    assert.ok(info.includes(shrouded), info);
    // The dialog forgets the password once the request is sent.
    assert.equal(await page.inputValue('#pkcs12_password'), '');
    const sent = view.requests.filter((r) => r.path === '/api/certs/pkcs12').at(-1);
    assert.deepEqual(JSON.parse(sent.body), {domain: 'nas.home.arpa', password: 'file-secret', legacy});
  }

  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
  await view.context.close();
});
