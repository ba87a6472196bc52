// Everyday use with a root in place: issuing from the dialog, the cards,
// the preview, downloads, deletion and the error paths of the forms.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import {
  desktop,
  fillFields,
  listing,
  loadPage,
  phone,
  rootPassword,
  screenshot,
  screenshotBoth,
  useServerAndBrowser,
  zipEntries,
} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

const card = (page, domain) =>
    page.locator('#cards .card').filter({has: page.locator('.card-title a', {hasText: domain})});

// Fills and submits the creation dialog; resolves with the alert it caused.
async function submitCreateForm(view, fields, expectedAlert) {
  const {page} = view;
  const dialog = page.locator('#create_certificate');
  if (!(await dialog.isVisible())) {
    await page.locator('button[data-bs-target="#create_certificate"]').click();
    await dialog.waitFor({state: 'visible'});
  }
  await fillFields(page, fields);
  const alerted = view.dialogs.next(expectedAlert);
  await page.click('#createcert');
  return alerted;
}

function assertClean(view) {
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
}

test('an empty store shows "No Certificates Found"', async () => {
  const view = await shared.loadedPage();
  const cards = view.page.locator('#cards');
  assert.equal(await cards.locator('h2').textContent(), 'No Certificates Found');
  assert.equal(await cards.locator('.card').count(), 0);
  // The root exists: its dialog stays closed.
  assert.equal(await view.page.locator('#createRootCertificate').isVisible(), false);
  await screenshotBoth(view.page, 'empty');
  assertClean(view);
  await view.context.close();
});

test('creating a certificate draws its card, preview and download', async () => {
  const view = await shared.loadedPage();
  const {page} = view;

  const fields = {
    domain: 'nas.home.arpa',
    commonname: 'NAS',
    organizationname: 'Home',
    organizationunit: 'Storage',
    password: rootPassword,
  };
  await submitCreateForm(view, fields, 'Certificate created successfully');
  await page.locator('#create_certificate').waitFor({state: 'hidden'});
  const nas = card(page, 'nas.home.arpa');
  await nas.waitFor();

  const post = view.requests.find((r) => r.path === '/api/certs/create');
  assert.equal(post.method, 'POST');
  assert.equal(post.headers['content-type'], 'application/json');
  const body = JSON.parse(post.body);
  assert.deepEqual(Object.keys(body), ['dns', 'commonname', 'organizationname', 'organizationunit', 'password']);
  assert.deepEqual(body, {
    dns: ['nas.home.arpa'],
    commonname: 'NAS',
    organizationname: ['Home'],
    organizationunit: ['Storage'],
    password: rootPassword,
  });
  // The dialog is cleared for the next certificate (and forgets the password).
  assert.equal(await page.inputValue('#password'), '');

  // Card: title link, expiry, download link, delete button.
  const [entry] = await listing(shared.server);
  const link = nas.locator('.card-title a');
  assert.equal(await link.textContent(), 'nas.home.arpa');
  assert.equal(await link.getAttribute('href'), 'https://nas.home.arpa');
  assert.equal(await nas.locator('.expiry-badge').textContent(), 'Valid');
  assert.match(await nas.locator('.expiry-days').textContent(), /^\d+ days left$/);
  // The download menu's first entry is the bundle.
  const download = nas.locator('a.download-zip');
  assert.equal(await download.getAttribute('href'),
               shared.server.url + '/api/certs/download/?domain=nas.home.arpa');
  assert.equal(await download.getAttribute('download'), 'nas.home.arpa.zip');
  const del = nas.locator('.delcert');
  assert.equal(await del.textContent(), 'Delete');
  // Identifiers are new for every listing: the button carries the one the
  // page holds.
  const id = await del.getAttribute('id');
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(id, await page.evaluate(() => certificates[0].id));
  await screenshotBoth(page, 'cards');

  // Preview.
  await nas.getByText('Cert', {exact: true}).click();
  const preview = page.locator('#preview');
  await preview.waitFor({state: 'visible'});
  const values = {};
  for (const id of ['issuercommonname', 'issuerorganization', 'issuerorganizationunit',
                    'subjectcommonname', 'subjectorganization', 'subjectorganizationunit',
                    'dnsNames', 'notBefore', 'notAfter']) {
    values[id] = await page.inputValue('#' + id);
  }
  assert.deepEqual(values, {
    issuercommonname: 'Home Root CA',
    issuerorganization: 'Home',
    issuerorganizationunit: 'IT',
    subjectcommonname: 'NAS',
    subjectorganization: 'Home',
    subjectorganizationunit: 'Storage',
    dnsNames: 'nas.home.arpa',
    notBefore: entry.certinfo.NotBefore,
    notAfter: entry.certinfo.NotAfter,
  });
  assert.match(values.notAfter, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  // The raw certificate, line for line as stored.
  const stored = fs.readFileSync(path.join(shared.server.store, 'nas.home.arpa', 'nas.home.arpa.crt'), 'utf8');
  const raw = page.locator('#raw');
  assert.equal((await raw.innerText()).trim(), stored.trim());
  assert.equal(await raw.locator('br').count(), stored.split('\n').length - 1);
  await screenshotBoth(page, 'preview');
  await page.setViewportSize(phone);
  await raw.scrollIntoViewIfNeeded();
  await screenshot(page, 'preview-phone-raw');
  await page.setViewportSize(desktop);
  await preview.getByText('Close', {exact: true}).click();
  await preview.waitFor({state: 'hidden'});

  // Downloads: the card's bundle and the root's, as Python's zipfile reads them.
  const bundles = [
    {
      open: () => nas.getByText('Download', {exact: true}).click(),
      locator: download,
      url: shared.server.url + '/api/certs/download/?domain=nas.home.arpa',
      entries: ['nas.home.arpa.crt', 'nas.home.arpa.key'],
    },
    {
      // The root's backup sits in the root CA dialog.
      open: async () => {
        await page.click('#root_ca_button');
        await page.locator('#root_ca').waitFor({state: 'visible'});
      },
      locator: page.locator('#downloadrootcert'),
      url: shared.server.url + '/api/certs/download/?domain=root',
      entries: ['root.crt', 'root.key'],
    },
  ];
  for (const bundle of bundles) {
    const started = page.waitForEvent('download');
    if (bundle.open) await bundle.open();
    await bundle.locator.click();
    const saved = await started;
    assert.equal(saved.url(), bundle.url);
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-dl-')), 'bundle.zip');
    await saved.saveAs(file);
    assert.deepEqual(zipEntries(file), bundle.entries);
    fs.rmSync(path.dirname(file), {recursive: true});
  }
  await page.keyboard.press('Escape');
  await page.locator('#root_ca').waitFor({state: 'hidden'});

  assertClean(view);
  await view.context.close();
});

test('an existing domain and a wrong password show "An error occurred:" and the reason', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  const cases = [
    {name: 'existing domain', domain: 'nas.home.arpa', password: rootPassword,
     alert: 'An error occurred: certificate already exists'},
    {name: 'wrong password', domain: 'new.home.arpa', password: 'not-the-password',
     alert: 'An error occurred: incorrect password'},
  ];
  for (const c of cases) {
    const fields = {domain: c.domain, commonname: 'X', organizationname: 'Home', organizationunit: 'IT',
                    password: c.password};
    await submitCreateForm(view, fields, c.alert);
    assert.equal(await page.locator('#create_certificate').isVisible(), true, c.name);
  }
  assert.equal(fs.existsSync(path.join(shared.server.store, 'new.home.arpa')), false);
  assert.deepEqual((await listing(shared.server)).map((e) => e.domain), ['nas.home.arpa']);
  assert.ok(!view.dialogs.messages().includes('Certificate created successfully'));
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

test('markup in names is shown as text and never runs', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  // Issued names are host names now; a directory of any one-component name
  // may still be in a store (made earlier, or by hand), so the markup goes
  // into the directory name after issuance.
  const domain = '<img src=x onerror=alert(2)>';
  const fields = {
    domain: 'markup.example',
    commonname: '<img src=x onerror=alert(1)>',
    organizationname: '<script>alert(3)</script>',
    organizationunit: '"quotes" & <b>bold</b>',
    password: rootPassword,
  };
  await submitCreateForm(view, fields, 'Certificate created successfully');
  await card(page, 'markup.example').waitFor();
  const issued = path.join(shared.server.store, 'markup.example');
  const renamed = path.join(shared.server.store, domain);
  fs.renameSync(issued, renamed);
  for (const ext of ['.crt', '.key']) {
    fs.renameSync(path.join(renamed, 'markup.example' + ext), path.join(renamed, domain + ext));
  }
  await loadPage(view);
  const evil = card(page, domain);
  await evil.waitFor();
  assert.equal(await evil.locator('.card-title a').textContent(), domain);
  assert.equal(await evil.locator('a.download-zip').getAttribute('download'),
               'markup.example.zip');

  await evil.getByText('Cert', {exact: true}).click();
  await page.locator('#preview').waitFor({state: 'visible'});
  assert.equal(await page.inputValue('#subjectcommonname'), fields.commonname);
  assert.equal(await page.inputValue('#subjectorganization'), fields.organizationname);
  assert.equal(await page.inputValue('#subjectorganizationunit'), fields.organizationunit);
  assert.equal(await page.inputValue('#dnsNames'), 'markup.example');
  await page.locator('#preview').getByText('Close', {exact: true}).click();

  // Nothing was turned into elements: no image, no script beyond the page's own.
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#cards script, #cards b').count(), 0);
  assert.deepEqual(view.dialogs.messages(), ['Certificate created successfully']);
  assert.deepEqual(view.dialogs.alerts(), []);

  // Deleting it sends the directory name as it is.
  const deleted = view.dialogs.next('Certificate deleted successfully');
  await evil.locator('.delcert').click();
  await deleted;
  await evil.waitFor({state: 'detached'});
  const post = view.requests.find((r) => r.path === '/api/certs/delete');
  assert.deepEqual(JSON.parse(post.body), {domain});
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

test('deleting asks first; cancelling sends nothing', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  const nas = card(page, 'nas.home.arpa');
  await nas.waitFor();

  view.dialogs.confirmAnswer = false;
  // The question names the certificate.
  const asked = view.dialogs.next(
      /^Are you sure you want to delete this certificate\?\n\nnas\.home\.arpa and its private key/);
  await nas.locator('.delcert').click();
  assert.equal((await asked).type, 'confirm');
  // A listing request from the page afterwards: any deletion would have been
  // sent before it.
  await page.evaluate(() => fetch('/api/certs').then((r) => r.text()));
  assert.equal(view.requests.filter((r) => r.path === '/api/certs/delete').length, 0);
  assert.equal(await nas.count(), 1);
  assert.ok(fs.existsSync(path.join(shared.server.store, 'nas.home.arpa')));

  view.dialogs.confirmAnswer = true;
  const deleted = view.dialogs.next('Certificate deleted successfully');
  await nas.locator('.delcert').click();
  await deleted;
  await nas.waitFor({state: 'detached'});
  const posts = view.requests.filter((r) => r.path === '/api/certs/delete');
  assert.equal(posts.length, 1);
  assert.equal(posts[0].headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(posts[0].body), {domain: 'nas.home.arpa'});
  assert.equal(fs.existsSync(path.join(shared.server.store, 'nas.home.arpa')), false);
  await page.locator('#cards h2', {hasText: 'No Certificates Found'}).waitFor();
  assertClean(view);
  await view.context.close();
});
