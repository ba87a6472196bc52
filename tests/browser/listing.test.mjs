// How the page shows what the listing holds: names and lists as the browser
// turns them into text, expiry marks, and a listing that fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {
  createCert,
  createRoot,
  listing,
  loadPage,
  postJson,
  rootPassword,
  useServerAndBrowser,
} from './lib/harness.mjs';

const shared = useServerAndBrowser();

async function removeAll() {
  await postJson(shared.server, '/api/certs/delete', {domain: 'a.example'});
  // The API refuses to delete the root; starting over means removing its
  // directory on the host.
  fs.rmSync(path.join(shared.server.store, 'root'), {recursive: true, force: true});
}

test('the preview shows names and lists as text, null included', async () => {
  // Roots that the page's own form cannot make (it requires every field),
  // created through the API; the root is removed between cases.
  const cases = [
    {name: 'issuer without unit', unit: undefined, shown: 'null'},
    {name: 'issuer with an empty unit', unit: [''], shown: ''},
    {name: 'issuer with two units', unit: ['Lab', 'Ops'], shown: 'Lab,Ops'},
  ];
  for (const c of cases) {
    await removeAll();
    await createRoot(shared.server, {OrganizationalUnit: c.unit});
    await createCert(shared.server, {
      dns: ['a.example', 'b.example'],
      commonname: 'a',
      organizationname: ['Home'],
      password: rootPassword,
    });

    const view = await shared.loadedPage();
    const {page} = view;
    const card = page.locator('#cards .card');
    assert.equal(await card.count(), 1, c.name);
    await card.getByText('Cert', {exact: true}).click();
    await page.locator('#preview').waitFor({state: 'visible'});
    assert.equal(await page.inputValue('#issuerorganizationunit'), c.shown, c.name);
    assert.equal(await page.inputValue('#subjectorganizationunit'), 'null', c.name);
    assert.equal(await page.inputValue('#dnsNames'), 'a.example,b.example', c.name);
    assert.equal(await page.inputValue('#issuerorganization'), 'Home', c.name);
    // The bundle is asked for by the first DNS name.
    assert.equal(await card.locator('a.download-zip').getAttribute('href'),
                 shared.server.url + '/api/certs/download/?domain=a.example', c.name);
    assert.deepEqual(view.pageErrors, [], c.name);
    assert.deepEqual(view.consoleErrors, [], c.name);
    await view.context.close();
  }
});

test('cards count the days left and flag certificates due for renewal', async () => {
  const [entry] = await listing(shared.server);
  const notAfter = Date.parse(entry.certinfo.NotAfter);
  const day = 24 * 60 * 60 * 1000;
  const cases = [
    {name: 'a month and a day left', now: notAfter - 31 * day, badge: 'Valid', days: '31 days left'},
    {name: 'just inside 30 days', now: notAfter - 29.5 * day, badge: 'Expires soon',
     days: '29 days left'},
    {name: 'last hours', now: notAfter - 3600 * 1000, badge: 'Expires soon', days: 'Expires today'},
    {name: 'expired', now: notAfter + 2 * day + 60 * 1000, badge: 'Expired',
     days: 'Expired 2 days ago'},
  ];
  for (const c of cases) {
    const view = await shared.openPage();
    await view.page.clock.setFixedTime(c.now);
    await loadPage(view);
    const card = view.page.locator('#cards .card');
    assert.equal(await card.locator('.expiry-badge').textContent(), c.badge, c.name);
    assert.equal(await card.locator('.expiry-days').textContent(), c.days, c.name);
    await view.context.close();
  }
});

test('a listing that fails shows "Failed to fetch certificates" and the reason', async () => {
  // A certificate directory whose certificate cannot be read turns the
  // listing into its error body (one without a key is a signed request's,
  // and listed).
  const broken = path.join(shared.server.store, 'broken.example');
  fs.mkdirSync(broken);
  fs.writeFileSync(path.join(broken, 'broken.example.crt'), '<not a certificate>\n');
  try {
    const view = await shared.openPage();
    const alerted = view.dialogs.next(/^Failed to fetch certificates: \S/);
    await view.page.goto(view.url);
    await alerted;
    assert.equal(await view.page.locator('#cards .card').count(), 0);
    assert.ok(view.consoleErrors.some((text) => text.startsWith('Error fetching certificates:')),
              view.consoleErrors.join('\n'));
    await view.context.close();
  } finally {
    fs.rmSync(broken, {recursive: true});
  }
});
