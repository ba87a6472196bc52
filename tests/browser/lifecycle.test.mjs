// Renewal and revocation from the cards, and the CRL expiry warning.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {createCert, loadPage, rootPassword, screenshotBoth, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({
  root: true,
  prepare: (server) => createCert(server, {dns: ['life.home.arpa'], password: rootPassword}),
});

const card = (page, domain) =>
    page.locator('#cards .card').filter({has: page.locator('.card-title a', {hasText: domain})});

function publicKey(args, file) {
  return execFileSync('openssl', [...args, '-in', file], {encoding: 'utf8'});
}

async function submitLifecycle(view, password, expectedAlert) {
  const {page} = view;
  await page.locator('#lifecycle').waitFor({state: 'visible'});
  await page.fill('#lifecycle_password', password);
  const alerted = view.dialogs.next(expectedAlert);
  await page.click('#lifecycle_submit');
  return alerted;
}

test('renewing and revoking from the card', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  const life = card(page, 'life.home.arpa');
  await life.waitFor();
  assert.equal(await life.locator('.revoked-badge').count(), 0);
  const crtFile = path.join(shared.server.store, 'life.home.arpa', 'life.home.arpa.crt');
  const keyFile = path.join(shared.server.store, 'life.home.arpa', 'life.home.arpa.key');
  const before = fs.readFileSync(crtFile, 'utf8');

  // Renewal asks only for the password; a wrong one is reported.
  await life.locator('.renewcert').click();
  await page.locator('#lifecycle').waitFor({state: 'visible'});
  assert.equal(await page.locator('#lifecycle_reason_group').isVisible(), false);
  await submitLifecycle(view, 'wrong', /^Failed to renew certificate: .*incorrect password/);
  assert.equal(fs.readFileSync(crtFile, 'utf8'), before);
  await submitLifecycle(view, rootPassword, 'Certificate renewed successfully');
  assert.notEqual(fs.readFileSync(crtFile, 'utf8'), before);
  assert.equal(publicKey(['x509', '-noout', '-pubkey'], crtFile),
               publicKey(['pkey', '-pubout'], keyFile));

  // Revocation asks for the reason too; the card then shows the mark.
  await page.locator('#lifecycle').waitFor({state: 'hidden'});
  await life.locator('.revokecert').click();
  await page.locator('#lifecycle').waitFor({state: 'visible'});
  assert.equal(await page.locator('#lifecycle_reason_group').isVisible(), true);
  await page.selectOption('#lifecycle_reason', 'keyCompromise');
  await submitLifecycle(view, rootPassword, 'Certificate revoked successfully');
  await life.locator('.revoked-badge', {hasText: 'Revoked'}).waitFor();
  assert.match(await life.locator('.revoked-date').textContent(), /^Revoked \S/);
  assert.equal(await life.locator('.revokecert').count(), 0);
  assert.equal(await life.locator('.expiry-badge').count(), 0, 'no "Valid" beside "Revoked"');

  const posts = view.requests.filter((r) => r.path.startsWith('/api/certs/re'));
  assert.deepEqual(posts.map((r) => [r.path, JSON.parse(r.body)]), [
    ['/api/certs/renew', {domain: 'life.home.arpa', password: 'wrong'}],
    ['/api/certs/renew', {domain: 'life.home.arpa', password: rootPassword}],
    ['/api/certs/revoke',
     {domain: 'life.home.arpa', password: rootPassword, reason: 'keyCompromise'}],
  ]);
  // The password field does not keep the secret after a submission.
  assert.equal(await page.inputValue('#lifecycle_password'), '');
  assert.equal(await page.locator('#crl-warning').isVisible(), false);
  await screenshotBoth(page, 'lifecycle-revoked');
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});

test('the page warns when the CRL runs out within 14 days', async () => {
  const cases = [
    {name: 'in 5 days', offsetDays: 5, visible: true, text: /expires in 5 days/},
    {name: 'expired', offsetDays: -1, visible: true, text: /has expired/},
    {name: 'in 20 days', offsetDays: 20, visible: false},
  ];
  for (const c of cases) {
    const view = await shared.openPage();
    const {page} = view;
    const nextUpdate = new Date(Date.now() + c.offsetDays * 86400000 - 60000).toISOString();
    await page.route('**/api/crl', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({nextUpdate, number: 7, revoked: 1, thisUpdate: nextUpdate}),
    }));
    await loadPage(view);
    const banner = page.locator('#crl-warning');
    if (c.visible) {
      await banner.waitFor({state: 'visible'});
      assert.match(await banner.textContent(), c.text, c.name);
    } else {
      await page.waitForTimeout(200);
      assert.equal(await banner.isVisible(), false, c.name);
    }
    await view.context.close();
  }
});
