// First use: the root CA dialog opens on an empty store, creates the root
// with the exact request the API expects, and stays away afterwards.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {fillFields, opensslSubject, rootFormFields, screenshotBoth, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser();

const rootFields = rootFormFields();

const rootPosts = (view) =>
    view.requests.filter((r) => r.path === '/api/certs/root' && r.method === 'POST');

test('first visit opens the root dialog; creating the root closes it for good', async () => {
  const view = await shared.openPage();
  const {page} = view;
  await page.goto(view.url);
  const dialog = page.locator('#createRootCertificate');
  await dialog.waitFor({state: 'visible'});
  assert.equal(await dialog.locator('.modal-title').textContent(), 'Create rootCA SSl Certificate');
  // No close button: the dialog is dismissed only by creating the root
  // (or Bootstrap's Escape / outside click).
  assert.equal(await dialog.locator('.btn-close').count(), 0);
  await page.locator('#cards h2', {hasText: 'No Certificates Found'}).waitFor();
  await screenshotBoth(page, 'root-dialog');

  // The browser keeps an incomplete form to itself.
  await fillFields(page, {...rootFields, rootPostalCode: ''});
  await page.click('#createRootCrt');
  assert.notEqual(await page.locator('#rootPostalCode').evaluate((e) => e.validationMessage), '');
  await page.fill('#rootPostalCode', rootFields.rootPostalCode);

  const created = view.dialogs.next('Root certificate created successfully');
  await page.click('#createRootCrt');
  await created;
  await dialog.waitFor({state: 'hidden'});

  const posts = rootPosts(view);
  assert.equal(posts.length, 1, 'only the complete form was sent');
  assert.equal(posts[0].headers['content-type'], 'application/json');
  const body = JSON.parse(posts[0].body);
  assert.deepEqual(Object.keys(body), [
    'CommonName', 'Organization', 'OrganizationalUnit', 'Country', 'Locality', 'Province',
    'StreetAddress', 'PostalCode', 'ValidityYears', 'KeyPassword',
  ]);
  assert.deepEqual(body, {
    CommonName: 'Home Root CA',
    Organization: ['Home'],
    OrganizationalUnit: ['IT'],
    Country: ['DE'],
    Locality: ['Berlin'],
    Province: ['Berlin'],
    StreetAddress: ['Example Street 1'],
    PostalCode: ['10115'],
    ValidityYears: 10,
    KeyPassword: 'root-secret',
  });

  // The store now holds the root, as openssl reads it.
  const rootCrt = fs.readFileSync(path.join(shared.server.store, 'root', 'root.crt'), 'utf8');
  const subject = opensslSubject(rootCrt);
  assert.match(subject, /commonName\s*=\s*Home Root CA/);
  assert.match(subject, /organizationalUnitName\s*=\s*IT/);

  // The only console error is the browser's note about the 500 of the
  // root check that found no root.
  assert.deepEqual(view.pageErrors, []);
  assert.equal(view.consoleErrors.length, 1, view.consoleErrors.join('\n'));
  assert.match(view.consoleErrors[0], /status of 500/);

  // A reload finds the root and leaves the dialog closed.
  view.consoleErrors.length = 0;
  const checked = page.waitForEvent('console', (m) => m.type() === 'log');
  await page.reload();
  await checked;
  assert.equal(await dialog.isVisible(), false);
  assert.deepEqual(view.consoleErrors, []);
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

// Once the root exists the page logs the root check's answer and keeps the
// dialog closed; open it by hand and fill it in.
async function openFilledRootDialog() {
  const view = await shared.openPage();
  const {page} = view;
  const checked = page.waitForEvent('console', (m) => m.type() === 'log');
  await page.goto(view.url);
  await checked;
  await page.evaluate(() => bootstrap.Modal.getOrCreateInstance('#createRootCertificate').show());
  await page.locator('#createRootCertificate').waitFor({state: 'visible'});
  await fillFields(page, rootFields);
  return view;
}

test('a refused root creation shows the reason and keeps the dialog open', async () => {
  // The root exists now, so the server refuses with plain text.
  const view = await openFilledRootDialog();
  const {page} = view;
  const dialog = page.locator('#createRootCertificate');
  const refused = view.dialogs.next('certificate already exists');
  await page.click('#createRootCrt');
  await refused;
  assert.equal(await dialog.isVisible(), true);
  assert.ok(!view.dialogs.messages().includes('Root certificate created successfully'));
  await view.context.close();
});

// The page takes whole years from 1 only: a fraction used to be cut to its
// leading digits, and 0 made a root that was expired from its first second.
// The API itself still takes what it always took.
test('validity years: whole years from 1, anything else refused before sending', async () => {
  const view = await openFilledRootDialog();
  const {page} = view;

  const cases = [
    {typed: '007', sent: 7},
    {typed: '10', sent: 10},
    {typed: '10.7'},
    {typed: '0'},
    {typed: '1e3'},
    {typed: '-2'},
    {typed: '.5'},
  ];
  let sent = 0;
  for (const c of cases) {
    await page.fill('#rootValidityYears', c.typed);
    if (c.sent === undefined) {
      await page.click('#createRootCrt');
      await page.locator('#rootValidityYears.is-invalid').waitFor();
      assert.notEqual(await page.textContent('#rootValidityYears_error'), '', `typed ${c.typed}`);
      assert.equal(rootPosts(view).length, sent, `typed ${c.typed}`);
      continue;
    }
    const answered = view.dialogs.next('certificate already exists');
    await page.click('#createRootCrt');
    await answered;
    sent++;
    const posts = rootPosts(view);
    assert.equal(JSON.parse(posts.at(-1).body).ValidityYears, c.sent, `typed ${c.typed}`);
  }
  assert.equal(rootPosts(view).length, sent);
  await view.context.close();
});
