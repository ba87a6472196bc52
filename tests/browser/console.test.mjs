// The page as its three kinds of users meet it, at a laptop's and a phone's
// size, light and dark: a first-time home-lab user, the administrator of
// forty certificates, and someone who makes mistakes. axe-core judges every
// screen and dialog; a keyboard-only walk does the daily work without a
// mouse.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {
  assertAccessible,
  createCert,
  createRoot,
  fillFields,
  loadPage,
  openPage,
  rootFormFields,
  rootPassword,
  screenshot,
  useServerAndBrowser,
  withServer,
} from './lib/harness.mjs';

const shared = useServerAndBrowser({server: null});

const laptop = {width: 1366, height: 768};
const phone = {width: 390, height: 844};
const kLooks = [
  {name: 'laptop-light', viewport: laptop, scheme: 'light'},
  {name: 'laptop-dark', viewport: laptop, scheme: 'dark'},
  {name: 'phone-light', viewport: phone, scheme: 'light'},
  {name: 'phone-dark', viewport: phone, scheme: 'dark'},
];

// A page in the given look: the theme comes from the system preference, which
// the page follows until the user picks one.
async function openLooking(server, look) {
  const view = await openPage(shared.browser, server, {viewport: look.viewport});
  await view.page.emulateMedia({colorScheme: look.scheme});
  return view;
}

async function openDialog(page, trigger, id) {
  // On a phone the navigation's buttons sit in the collapsed menu.
  if (!(await page.locator(trigger).isVisible())) {
    await page.click('.navbar-toggler');
    await page.locator(trigger).waitFor({state: 'visible'});
  }
  await page.click(trigger);
  await page.locator('#' + id).waitFor({state: 'visible'});
}

async function closeDialog(page, id) {
  await page.keyboard.press('Escape');
  await page.locator('#' + id).waitFor({state: 'hidden'});
}

// The screens of a page with a root: the list, then each dialog in turn.
const kDialogs = [
  {trigger: 'button[data-bs-target="#create_certificate"]', id: 'create_certificate'},
  {trigger: '#trust_button', id: 'trust_ca', ready: '#trust_fingerprint:not(:empty)'},
  {trigger: '#root_ca_button', id: 'root_ca'},
  {trigger: '#show_audit', id: 'audit_log', ready: '#audit_status:not(:text("Loading…"))'},
  {trigger: '#acme_button', id: 'acme', ready: '#acme_state:not(:text("…"))'},
  {trigger: '#cards .card button[data-bs-target="#preview"] >> nth=0', id: 'preview'},
  {trigger: '#cards .renewcert >> nth=0', id: 'lifecycle'},
];

async function checkEveryScreen(page, look, pictures) {
  await assertAccessible(page, `${look.name} list`);
  if (pictures) await screenshot(page, `console-list-${look.name}`, {fullPage: false});
  for (const dialog of kDialogs) {
    await openDialog(page, dialog.trigger, dialog.id);
    if (dialog.ready) await page.locator(dialog.ready).waitFor();
    await assertAccessible(page, `${look.name} ${dialog.id}`);
    if (pictures && ['create_certificate', 'trust_ca'].includes(dialog.id)) {
      await screenshot(page, `console-${dialog.id}-${look.name}`, {fullPage: false});
    }
    await closeDialog(page, dialog.id);
  }
}

test('first-time home-lab user: root dialog, trust, first certificate, in every look', async () => {
  await withServer({requireLogin: true}, async (server) => {
    for (const look of kLooks) {
      const view = await openLooking(server, look);
      const {page} = view;
      await page.goto(view.url);
      const rootDialog = page.locator('#createRootCertificate');
      await rootDialog.waitFor({state: 'visible'});
      // The password's one sentence, the proposed ten years, the picker.
      assert.match(await page.textContent('#rootkeypassword_help'), /only way to use it/);
      assert.equal(await page.inputValue('#rootValidityYears'), '10');
      assert.ok((await page.locator('#country_codes option[value="DE"]').count()) === 1);
      await assertAccessible(page, `${look.name} root dialog`);
      await screenshot(page, `console-root-dialog-${look.name}`);
      // Escape leaves a visible way back.
      await page.keyboard.press('Escape');
      await rootDialog.waitFor({state: 'hidden'});
      const entry = page.locator('#create_root_button');
      if (look.viewport === phone) await page.click('.navbar-toggler');
      await entry.waitFor({state: 'visible'});
      await assertAccessible(page, `${look.name} empty store`);
      await entry.click();
      await rootDialog.waitFor({state: 'visible'});
      if (look.name !== 'phone-dark') {
        await view.context.close();
        continue;
      }
      // The last look creates the root and issues the first certificate.
      await fillFields(page, rootFormFields({rootsetupcode: server.setupCode()}));
      const created = view.dialogs.next('Root certificate created successfully');
      await page.click('#createRootCrt');
      await created;
      await rootDialog.waitFor({state: 'hidden'});
      await openDialog(page, '#trust_button', 'trust_ca');
      await page.locator('#trust_fingerprint:not(:empty)').waitFor();
      await assertAccessible(page, `${look.name} trust after creation`);
      await closeDialog(page, 'trust_ca');
      await openDialog(page, 'button[data-bs-target="#create_certificate"]', 'create_certificate');
      await fillFields(page, {domain: 'nas.home.arpa', password: rootPassword});
      const issued = view.dialogs.next('Certificate created successfully');
      await page.click('#createcert');
      await issued;
      const card = page.locator('#cards .card');
      await card.waitFor();
      // Optional fields left empty: the common name is the first name.
      const post = view.requests.find((r) => r.path === '/api/certs/create');
      assert.deepEqual(JSON.parse(post.body), {
        dns: ['nas.home.arpa'], commonname: 'nas.home.arpa', organizationname: [],
        organizationunit: [], password: rootPassword,
      });
      assert.equal(await card.locator('.cert-keytype').textContent(), 'RSA 2048');
      assert.deepEqual(view.dialogs.alerts(), []);
      assert.deepEqual(view.pageErrors, []);
      await view.context.close();
    }
  });
});

// Forty certificates: a few end within days (ECDSA keys: quick to make).
async function fillStore(server) {
  await createRoot(server);
  for (let i = 0; i < 40; i++) {
    const name = `host${String(i).padStart(2, '0')}.lab.home.arpa`;
    const request = {dns: [name, `10.0.0.${i + 1}`], keytype: 'ecdsa-p256', password: rootPassword};
    if (i % 10 === 3) request.validitydays = 5;
    if (i === 7) request.dns = [`*.apps${i}.home.arpa`];
    await createCert(server, request);
  }
  await createCert(server, {dns: ['zz-rsa.home.arpa'], password: rootPassword});
}

test('administrator of forty certificates: summary, search, sort, table view', async () => {
  await withServer({}, async (server) => {
    await fillStore(server);
    const view = await openLooking(server, kLooks[0]);
    const {page} = view;
    await loadPage(view);
    // The listing the page reads carries no keys.
    const listed = view.requests.filter((r) => r.path === '/api/certs');
    assert.ok(listed.length > 0 && listed.every((r) => r.url.endsWith('?keys=false')));
    const cards = page.locator('#cards .card');
    assert.equal(await cards.count(), 41);
    const summary = await page.locator('#cert-summary .summary-filter').allTextContents();
    assert.deepEqual(summary, ['All 41', '37 valid', '4 expiring within 30 days']);
    // Something expires soon: expiry first.
    assert.equal(await page.inputValue('#cert-sort'), 'expiry');
    assert.equal(await cards.first().locator('.expiry-badge').textContent(), 'Expires soon');
    // Each entry shows every name and address, the key and the end.
    const first = cards.filter({hasText: 'host00.lab.home.arpa'});
    assert.equal(await first.locator('.cert-names').textContent(), 'host00.lab.home.arpa, 10.0.0.1');
    assert.equal(await first.locator('.cert-keytype').textContent(), 'ECDSA P-256');
    assert.match(await first.locator('.cert-end').textContent(), /^Ends \d{4}-\d\d-\d\d$/);
    assert.equal(await cards.filter({hasText: 'zz-rsa'}).locator('.cert-keytype').textContent(), 'RSA 2048');
    // A wildcard names no site: no link.
    const wildcard = cards.filter({hasText: '*.apps7.home.arpa'});
    assert.equal(await wildcard.locator('a.cert-name').count(), 0);
    assert.equal(await wildcard.locator('span.cert-name').textContent(), '*.apps7.home.arpa');
    // Destructive actions last, in this order.
    assert.deepEqual(await first.locator('.card-footer > *').evaluateAll((nodes) =>
      nodes.map((n) => n.textContent.trim())), ['Cert', 'DownloadCertificate and key (.zip)Full chain (.pem)PKCS #12 (.p12)…', 'Renew', 'Revoke', 'Delete']);

    // The summary's counts filter; pressing again shows all.
    await page.click('#cert-summary [data-filter="expiring"]');
    assert.equal(await cards.count(), 4);
    assert.equal(await page.getAttribute('#cert-summary [data-filter="expiring"]', 'aria-pressed'), 'true');
    await page.click('#cert-summary [data-filter="expiring"]');
    assert.equal(await cards.count(), 41);
    // Search by name and by address.
    const cases = [
      {typed: 'host1', shown: 10},
      {typed: '10.0.0.23', shown: 1},
      {typed: 'HOST05', shown: 1},
      {typed: 'nothing-like-it', shown: 0},
    ];
    for (const c of cases) {
      await page.fill('#cert-search', c.typed);
      assert.equal(await cards.count(), c.shown, c.typed);
    }
    assert.equal(await page.textContent('#cards .no-match'), 'No certificate matches the search or filter.');
    await page.fill('#cert-search', '');
    await page.selectOption('#cert-sort', 'name');
    assert.match(await cards.first().locator('.card-title').textContent(), /^\*\.apps7/);

    // The compact table, remembered across reloads.
    await page.click('label[for="view-table"]');
    assert.equal(await page.locator('#cards .cert-table tbody tr').count(), 41);
    await loadPage(view);
    assert.equal(await page.locator('#cards .cert-table tbody tr').count(), 41);
    await assertAccessible(page, 'table view');
    await screenshot(page, 'console-table-laptop-light', {fullPage: false});
    await page.setViewportSize(phone);
    await screenshot(page, 'console-table-phone-light', {fullPage: false});
    await page.setViewportSize(laptop);
    await page.click('label[for="view-cards"]');
    await view.context.close();

    // Every screen and dialog in every look.
    for (const look of kLooks) {
      const lookView = await openLooking(server, look);
      await loadPage(lookView);
      await checkEveryScreen(lookView.page, look, true);
      assert.deepEqual(lookView.pageErrors, [], look.name);
      await lookView.context.close();
    }
  });
});

test('someone who makes mistakes: refused before sending, explained after', async () => {
  await withServer({}, async (server) => {
    const view = await openLooking(server, kLooks[2]);
    const {page} = view;
    await page.goto(view.url);
    await page.locator('#createRootCertificate').waitFor({state: 'visible'});
    await fillFields(page, rootFormFields());
    const rootPosts = () => view.requests.filter((r) => r.path === '/api/certs/root' && r.method === 'POST');
    const mistakes = [
      {field: 'rootValidityYears', typed: '0', error: /Whole years only/},
      {field: 'rootValidityYears', typed: '0.5', error: /Whole years only/},
      {field: 'rootCountry', typed: 'Germany', error: /Two letters/},
      {field: 'rootkeypassword_repeat', typed: 'root-secrte', error: /The passwords differ/},
    ];
    for (const m of mistakes) {
      await fillFields(page, rootFormFields({[m.field]: m.typed}));
      await page.click('#createRootCrt');
      await page.locator(`#${m.field}.is-invalid`).waitFor();
      assert.match(await page.textContent(`#${m.field}_error`), m.error, m.typed);
      assert.equal(rootPosts().length, 0, m.typed);
    }
    await assertAccessible(page, 'root dialog with errors');
    await screenshot(page, 'console-root-mistakes-phone-light');
    await fillFields(page, rootFormFields({rootCountry: 'de'}));
    const created = view.dialogs.next('Root certificate created successfully');
    await page.click('#createRootCrt');
    await created;
    assert.deepEqual(JSON.parse(rootPosts()[0].body).Country, ['DE']);

    // Names: commas only, each shown as a chip, the bad ones marked.
    await openDialog(page, 'button[data-bs-target="#create_certificate"]', 'create_certificate');
    await fillFields(page, {domain: 'bad name, -x.com, 300.1.1.1, good.home.arpa, 192.168.1.2',
                            password: rootPassword});
    const chips = page.locator('#domain_chips .name-chip');
    assert.deepEqual(await chips.allTextContents(),
                     ['bad name', '-x.com', '300.1.1.1', 'good.home.arpa', '192.168.1.2']);
    assert.deepEqual(await page.locator('#domain_chips .name-chip.invalid').allTextContents(),
                     ['bad name', '-x.com', '300.1.1.1']);
    await page.click('#createcert');
    assert.match(await page.textContent('#domain_error'), /-x\.com: a label begins or ends with "-"/);
    assert.equal(view.requests.filter((r) => r.path === '/api/certs/create').length, 0);
    await assertAccessible(page, 'creation dialog with bad names');
    await screenshot(page, 'console-bad-names-phone-light');

    // A wrong password: the server's words in the dialog, and what they mean.
    await fillFields(page, {domain: 'good.home.arpa', password: 'not-it'});
    const refused = view.dialogs.next(/^An error occurred: .*incorrect password/);
    await page.click('#createcert');
    await refused;
    const notice = page.locator('#create_certificate .notice');
    assert.match(await notice.locator('.notice-help').textContent(), /root CA password is wrong/);
    assert.equal(await notice.getAttribute('role'), 'alert');
    await assertAccessible(page, 'creation dialog with a refusal');
    assert.deepEqual(view.dialogs.alerts(), []);
    assert.deepEqual(view.pageErrors, []);
    await view.context.close();
  });
});

// Presses Tab (at most `limit` times) until the focused element matches.
async function tabTo(page, selector, limit = 300) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${selector}; at ${await page.evaluate(() =>
    document.activeElement?.outerHTML.slice(0, 120))}`);
}

const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

test('keyboard only: create a root, issue, search, filter, revoke, close every dialog', async () => {
  await withServer({requireLogin: true}, async (server) => {
    const view = await openLooking(server, kLooks[0]);
    const {page} = view;
    const clicks = [];
    await page.exposeBinding('__click', (source, where) => clicks.push(where));
    await page.addInitScript(() => {
      document.addEventListener('mousedown', (event) => window.__click(event.target.tagName), true);
    });
    await page.goto(view.url);
    await page.locator('#createRootCertificate').waitFor({state: 'visible'});
    assert.equal(await focused(page), 'rootcommonname');
    for (const [id, value] of Object.entries(rootFormFields({rootsetupcode: server.setupCode()}))) {
      if (id === 'rootValidityYears') continue;  // 10 is proposed
      await tabTo(page, '#' + id);
      await page.keyboard.type(value);
    }
    const created = view.dialogs.next('Root certificate created successfully');
    await page.keyboard.press('Enter');
    await created;
    await page.locator('#createRootCertificate').waitFor({state: 'hidden'});

    for (const name of ['kb.home.arpa', 'other.home.arpa']) {
      await tabTo(page, 'button[data-bs-target="#create_certificate"]');
      await page.keyboard.press('Enter');
      await page.locator('#create_certificate').waitFor({state: 'visible'});
      await page.waitForFunction(() => document.activeElement?.id === 'domain');
      await page.keyboard.type(name);
      await tabTo(page, '#password');
      await page.keyboard.type(rootPassword);
      const issued = view.dialogs.next('Certificate created successfully');
      await page.keyboard.press('Enter');
      await issued;
      await page.locator('#create_certificate').waitFor({state: 'hidden'});
    }
    await page.locator('#cards .card >> nth=1').waitFor();

    // The skip link leads straight to the list.
    await page.keyboard.press('Shift+Tab');
    await tabTo(page, '.skip-link');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'certlist');
    await tabTo(page, '#cert-search');
    await page.keyboard.type('kb.');
    assert.equal(await page.locator('#cards .card').count(), 1);
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Backspace');
    await tabTo(page, '#cert-summary [data-filter="valid"]');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('#cert-summary [data-filter="valid"]', 'aria-pressed'), 'true');
    assert.equal(await page.locator('#cards .card').count(), 2);

    // Revoke: the dialog keeps the focus while it works, and after it.
    await tabTo(page, '#cards .revokecert');
    await page.keyboard.press('Enter');
    await page.locator('#lifecycle').waitFor({state: 'visible'});
    await tabTo(page, '#lifecycle_password');
    await page.keyboard.type('wrong');
    const wrong = view.dialogs.next(/^Failed to revoke certificate/);
    await page.keyboard.press('Enter');
    await wrong;
    assert.notEqual(await focused(page), 'BODY');
    await page.keyboard.type(rootPassword);
    const revoked = view.dialogs.next('Certificate revoked successfully');
    await page.keyboard.press('Enter');
    await revoked;
    await page.locator('#lifecycle').waitFor({state: 'hidden'});
    // The valid filter now leaves the revoked one out; the summary counts it.
    await page.locator('#cert-summary [data-filter="revoked"]', {hasText: '1 revoked'}).waitFor();
    assert.equal(await page.locator('#cards .card').count(), 1);

    // Every dialog opens from the keyboard and Escape closes it, giving the
    // focus back to what opened it.
    await tabTo(page, '#cert-summary [data-filter=""]');
    await page.keyboard.press('Enter');
    for (const dialog of kDialogs) {
      const trigger = dialog.trigger.replace(' >> nth=0', '');
      await tabTo(page, trigger);
      await page.keyboard.press('Enter');
      await page.locator('#' + dialog.id).waitFor({state: 'visible'});
      await page.waitForFunction((id) => document.getElementById(id).contains(document.activeElement),
                                 dialog.id);
      // Scrollable bodies take the focus, so arrow keys scroll them.
      if (['preview', 'audit_log'].includes(dialog.id)) {
        await tabTo(page, `#${dialog.id} .modal-body`, 40);
      }
      await page.keyboard.press('Escape');
      await page.locator('#' + dialog.id).waitFor({state: 'hidden'});
      // Bootstrap hands the focus back once the backdrop has faded.
      await page.waitForFunction((s) => document.activeElement?.matches(s), trigger);
    }
    assert.deepEqual(clicks, []);
    assert.deepEqual(view.dialogs.alerts(), []);
    assert.deepEqual(view.pageErrors, []);
    await view.context.close();
  });
});

test('login: the trust dialog without the password, and a password manager that submits at once', async () => {
  await withServer({requireLogin: true}, async (server) => {
    await createRoot(server);
    const view = await openPage(shared.browser, server);
    const {page} = view;
    await page.goto(view.url);
    await page.locator('#login').waitFor({state: 'visible'});
    await assertAccessible(page, 'login dialog');
    await page.click('#login_trust');
    await page.locator('#trust_ca').waitFor({state: 'visible'});
    await page.locator('#trust_fingerprint:not(:empty)').waitFor();
    await page.keyboard.press('Escape');
    // Still not logged in: the login comes back.
    await page.locator('#login').waitFor({state: 'visible'});
    await view.context.close();

    // Submitted the moment the dialog starts to appear.
    const quick = await openPage(shared.browser, server);
    await quick.context.addInitScript((password) => {
      document.addEventListener('show.bs.modal', (event) => {
        if (event.target.id !== 'login') return;
        setTimeout(() => {
          document.getElementById('loginpassword').value = password;
          document.getElementById('login_form').requestSubmit();
        }, 0);
      });
    }, rootPassword);
    const listed = quick.page.waitForResponse((r) =>
      new URL(r.url()).pathname === '/api/certs' && r.status() === 200);
    await quick.page.goto(quick.url);
    await listed;
    await quick.page.locator('#login').waitFor({state: 'hidden'});
    await quick.page.waitForTimeout(300);
    assert.equal(await quick.page.locator('#login').isVisible(), false);
    await quick.context.close();
  });
});

test('a check that fails is shown as what it is, never as "no root"', async () => {
  await withServer({}, async (server) => {
    await createRoot(server);
    const cases = [
      {name: 'server away', route: (r) => r.abort('connectionrefused'), text: /cannot be reached/},
      {name: 'foreign host name', text: /ALLOWED_HOSTS/,
       route: (r) => r.fulfill({status: 421, contentType: 'text/plain',
                                body: 'misdirected request: this server does not answer to the host name ' +
                                      '"ca.home.arpa"; add it to ALLOWED_HOSTS in vantro.conf to allow it\n'})},
    ];
    for (const c of cases) {
      const view = await openPage(shared.browser, server);
      const {page} = view;
      await page.route('**/api/certs/root', c.route);
      await page.goto(view.url);
      const status = page.locator('#page-status');
      await status.waitFor({state: 'visible'});
      assert.match(await status.textContent(), c.text, c.name);
      assert.equal(await page.locator('#createRootCertificate').isVisible(), false, c.name);
      assert.equal(await page.locator('#create_root_item').isVisible(), false, c.name);
      await view.context.close();
    }
  });
});

test('downloads report their failure; secrets leave with their dialog', async () => {
  await withServer({}, async (server) => {
    await createRoot(server);
    await createCert(server, {dns: ['gone.home.arpa'], password: rootPassword});
    const view = await openPage(shared.browser, server);
    const {page} = view;
    await loadPage(view);
    // Without its certificate file the entry cannot be downloaded (without the
    // key alone it still can: as a signed request's entry, the certificate).
    fs.rmSync(path.join(server.store, 'gone.home.arpa', 'gone.home.arpa.crt'));
    const card = page.locator('#cards .card');
    await card.getByText('Download', {exact: true}).click();
    const failed = view.dialogs.next(/^Download failed: 404/);
    await card.locator('a.download-zip').click();
    await failed;

    await page.click('#acme_button');
    await page.locator('#acme').waitFor({state: 'visible'});
    await page.evaluate(() => {
      document.getElementById('acme_eab_kid').textContent = 'kid-1';
      document.getElementById('acme_eab_hmac').textContent = 'secret-mac';
      document.getElementById('acme_eab_result').classList.remove('d-none');
    });
    assert.equal(await page.locator('#acme_eab_result .copy-button').count(), 2);
    await page.keyboard.press('Escape');
    await page.locator('#acme').waitFor({state: 'hidden'});
    assert.equal(await page.textContent('#acme_eab_hmac'), '');
    await view.context.close();
  });
});
