// The dialogs' new options: name constraints on the root, more names with IP
// addresses, key type and lifetime on a certificate; judged by openssl.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {fillFields, listing, rootFormFields, rootPassword, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser();

const openssl = (...args) => execFileSync('openssl', args, {encoding: 'utf8'});

test('a constrained root, then an ECDSA certificate with an address from the dialogs', async () => {
  const view = await shared.openPage();
  const {page} = view;
  await page.goto(view.url);
  const rootDialog = page.locator('#createRootCertificate');
  await rootDialog.waitFor({state: 'visible'});
  await fillFields(page, rootFormFields({rootPermittedDNSDomains: 'home.arpa, lab.test'}));
  const created = view.dialogs.next('Root certificate created successfully');
  await page.click('#createRootCrt');
  await created;
  const rootPost = view.requests.find((r) => r.path === '/api/certs/root' && r.method === 'POST');
  assert.deepEqual(JSON.parse(rootPost.body).PermittedDNSDomains, ['home.arpa', 'lab.test']);
  const rootCrt = path.join(shared.server.store, 'root', 'root.crt');
  const constraints = openssl('x509', '-in', rootCrt, '-noout', '-ext', 'nameConstraints');
  assert.match(constraints, /critical\n +Permitted:\n +DNS:home\.arpa\n +DNS:lab\.test\n +IP:10\.0\.0\.0/);

  await page.locator('button[data-bs-target="#create_certificate"]').click();
  const dialog = page.locator('#create_certificate');
  await dialog.waitFor({state: 'visible'});
  const fields = {
    domain: 'printer.home.arpa, 192.168.1.20',
    commonname: 'Printer',
    organizationname: 'Home',
    organizationunit: 'Devices',
    password: rootPassword,
    validitydays: '90',
  };
  await fillFields(page, fields);
  await page.selectOption('#keytype', 'ecdsa-p256');
  const issued = view.dialogs.next('Certificate created successfully');
  await page.click('#createcert');
  await issued;
  const post = view.requests.find((r) => r.path === '/api/certs/create');
  const body = JSON.parse(post.body);
  assert.deepEqual(body.dns, ['printer.home.arpa', '192.168.1.20']);
  assert.equal(body.keytype, 'ecdsa-p256');
  assert.equal(body.validitydays, 90);

  const crt = path.join(shared.server.store, 'printer.home.arpa', 'printer.home.arpa.crt');
  const key = path.join(shared.server.store, 'printer.home.arpa', 'printer.home.arpa.key');
  assert.match(fs.readFileSync(key, 'utf8'), /^-----BEGIN EC PRIVATE KEY-----\n/);
  assert.equal(openssl('verify', '-CAfile', rootCrt, '-verify_ip', '192.168.1.20', crt), crt + ': OK\n');

  // The card shows the address with the DNS names, and downloads its directory.
  const [entry] = await listing(shared.server);
  assert.deepEqual(entry.certinfo.IPAddresses, ['192.168.1.20']);
  const card = page.locator('#cards .card').filter({hasText: 'printer.home.arpa'});
  await card.waitFor();
  assert.equal(await card.locator('a.download-zip').getAttribute('href'),
               shared.server.url + '/api/certs/download/?domain=printer.home.arpa');
  await card.getByText('Cert', {exact: true}).click();
  await page.locator('#preview').waitFor({state: 'visible'});
  assert.equal(await page.inputValue('#dnsNames'), 'printer.home.arpa,192.168.1.20');

  // A name outside the root's domains: refused, nothing stored.
  await page.keyboard.press('Escape');
  await page.locator('#preview').waitFor({state: 'hidden'});
  await page.locator('button[data-bs-target="#create_certificate"]').click();
  await dialog.waitFor({state: 'visible'});
  await fillFields(page, {...fields, domain: 'www.example.com'});
  const refused = view.dialogs.next(/^(Failed to create certificate|An error occurred)/);
  await page.click('#createcert');
  await refused;
  assert.equal(fs.existsSync(path.join(shared.server.store, 'www.example.com')), false);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
