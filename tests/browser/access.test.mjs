// Login in the page, and what a page of another site can do against the API
// with the administrator's browser: nothing.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {test} from 'node:test';

import {
  fillFields,
  openPage,
  rootFormFields,
  rootPassword,
  rootRequest,
  screenshotBoth,
  useServerAndBrowser,
  withServer,
} from './lib/harness.mjs';

const shared = useServerAndBrowser({server: null});

const basic = {Authorization: 'Basic ' + Buffer.from(':' + rootPassword).toString('base64')};

async function api(server, apiPath, body) {
  const response = await fetch(server.url + apiPath, {
    method: body === undefined ? 'GET' : 'POST',
    headers: {'Content-Type': 'application/json', ...basic},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return {status: response.status, text: await response.text()};
}

// Every file of the store with its SHA-256.
function snapshot(dir) {
  const out = [];
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, {withFileTypes: true}).sort((a, b) =>
      a.name.localeCompare(b.name))) {
      const full = path.join(d, entry.name);
      if (entry.isDirectory()) {
        out.push(full + '/');
        walk(full);
      } else {
        out.push(full + ' ' + crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex'));
      }
    }
  };
  walk(dir);
  return out;
}

// Content-Security-Policy violations of the page, as the page itself sees
// them, plus the console's reports of them.
async function watchPolicy(view) {
  await view.context.addInitScript(() => {
    window.policyViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  const console = [];
  view.page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) console.push(message.text());
  });
  return async () => [...(await view.page.evaluate(() => window.policyViolations)), ...console];
}

async function logIn(page, password) {
  const dialog = page.locator('#login');
  await dialog.waitFor({state: 'visible'});
  await page.fill('#loginpassword', password);
  await page.click('#loginbutton');
}

test('first visit creates the root and is logged in; log out, wrong and right password', async () => {
  await withServer({requireLogin: true}, async (server) => {
    const view = await openPage(shared.browser, server);
    const violations = await watchPolicy(view);
    const {page} = view;
    const login = page.locator('#login');
    await page.goto(view.url);

    // No root: the creation dialog, not the login; the setup code the server
    // printed is needed on this machine too.
    const rootDialog = page.locator('#createRootCertificate');
    await rootDialog.waitFor({state: 'visible'});
    assert.ok(server.setupCode(), server.output());
    await fillFields(page, rootFormFields({rootsetupcode: server.setupCode()}));
    const created = view.dialogs.next('Root certificate created successfully');
    await page.click('#createRootCrt');
    await created;
    await rootDialog.waitFor({state: 'hidden'});
    assert.equal(await login.isVisible(), false);

    // Logged in by the creation: a reload lists without asking.
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certs');
    await page.reload();
    assert.equal((await listed).status(), 200);
    await page.locator('#cards h2', {hasText: 'No Certificates Found'}).waitFor();
    assert.equal(await login.isVisible(), false);
    await screenshotBoth(page, 'logged-in');

    // Log out: the dialog comes, and stays after a reload.
    await page.click('#logout');
    await login.waitFor({state: 'visible'});
    await page.reload();
    await login.waitFor({state: 'visible'});
    assert.equal(await page.locator('#login .btn-close').count(), 0);
    await screenshotBoth(page, 'login-dialog');

    await logIn(page, 'not-the-password');
    await page.locator('#loginerror', {hasText: 'incorrect password'}).waitFor();
    assert.equal(await login.isVisible(), true);

    const relisted = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certs');
    await logIn(page, rootPassword);
    assert.equal((await relisted).status(), 200);
    await login.waitFor({state: 'hidden'});
    await page.locator('#cards h2', {hasText: 'No Certificates Found'}).waitFor();
    assert.equal(await page.inputValue('#loginpassword'), '');

    // The session cookie is out of the page's reach.
    assert.equal(await page.evaluate(() => document.cookie), '');
    const [cookie] = await view.context.cookies();
    assert.equal(cookie.name, 'vantro_session');
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');

    assert.deepEqual(await violations(), []);
    assert.deepEqual(view.pageErrors, []);
    assert.deepEqual(view.dialogs.messages(), ['Root certificate created successfully']);
    await view.context.close();
  });
});

test('from another machine the root needs the setup code the server printed', async () => {
  // Every address a test may use is a loopback one: a test setting makes the
  // server treat this browser as remote.
  await withServer(
      {requireLogin: true, settings: {VANTRO_TEST_REMOTE_CLIENTS: 'true'}}, async (server) => {
    const code = server.setupCode();
    assert.ok(code, server.output());
    const view = await openPage(shared.browser, server);
    const {page} = view;
    await page.goto(view.url);
    const rootDialog = page.locator('#createRootCertificate');
    await rootDialog.waitFor({state: 'visible'});
    await fillFields(page,
                     rootFormFields({rootcommonname: 'Remote Root', rootsetupcode: 'not-the-code'}));
    const refused = view.dialogs.next(/^no root CA yet: .*Setup code/);
    await page.click('#createRootCrt');
    await refused;
    assert.equal(fs.existsSync(path.join(server.store, 'root')), false);

    await page.fill('#rootsetupcode', code);
    const created = view.dialogs.next('Root certificate created successfully');
    await page.click('#createRootCrt');
    await created;
    await rootDialog.waitFor({state: 'hidden'});
    // The creator is logged in.
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certs');
    await page.reload();
    assert.equal((await listed).status(), 200);
    assert.equal(await page.locator('#login').isVisible(), false);
    // Only the refused creation alerted; the listing refused before the root
    // existed stayed quiet.
    assert.equal(view.dialogs.messages().length, 2, view.dialogs.messages().join('\n'));
    await view.context.close();
  });
});

// Three idle seconds: long enough that a busy machine does not end the session
// between a login and the next click, short enough to wait out.
test('an expired session brings the login dialog back on the next request', async () => {
  await withServer(
      {requireLogin: true, settings: {VANTRO_TEST_SESSION_IDLE_SECONDS: '3'}}, async (server) => {
    assert.equal((await fetch(server.url + '/api/certs/root', {
                   method: 'POST',
                   headers: {'Content-Type': 'application/json', 'X-Setup-Code': server.setupCode()},
                   body: JSON.stringify(rootRequest()),
                 })).status, 200);
    const view = await openPage(shared.browser, server);
    const violations = await watchPolicy(view);
    const {page} = view;
    await page.goto(view.url);
    await logIn(page, rootPassword);
    await page.locator('#login').waitFor({state: 'hidden'});

    await new Promise((resolve) => setTimeout(resolve, 4000));
    await page.locator('button[data-bs-target="#create_certificate"]').click();
    await page.locator('#create_certificate').waitFor({state: 'visible'});
    const fields = {domain: 'late.home.arpa', commonname: 'late', organizationname: 'Home',
                    organizationunit: 'IT', password: rootPassword};
    await fillFields(page, fields);
    const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certs/create');
    await page.click('#createcert');
    assert.equal((await refused).status(), 401);
    await page.locator('#login').waitFor({state: 'visible'});
    assert.equal(fs.existsSync(path.join(server.store, 'late.home.arpa')), false);

    // A download link after the session ended: the dialog again, no file.
    await logIn(page, rootPassword);
    await page.locator('#login').waitFor({state: 'hidden'});
    await page.locator('#create_certificate .btn-close').click();
    await page.locator('#create_certificate').waitFor({state: 'hidden'});
    await new Promise((resolve) => setTimeout(resolve, 4000));
    const downloads = [];
    page.on('download', (download) => downloads.push(download.suggestedFilename()));
    // The root's backup sits in the root CA dialog.
    await page.click('#root_ca_button');
    await page.locator('#root_ca').waitFor({state: 'visible'});
    await page.click('#downloadrootcert');
    await page.locator('#login').waitFor({state: 'visible'});
    // Logged in again, the same link saves the root's bundle.
    await logIn(page, rootPassword);
    await page.locator('#login').waitFor({state: 'hidden'});
    const saved = page.waitForEvent('download');
    await page.click('#downloadrootcert');
    assert.equal((await saved).suggestedFilename(), 'root-cert-key.zip');
    assert.deepEqual(downloads, ['root-cert-key.zip']);

    // No alert for any of it: the dialog says what to do.
    assert.deepEqual(view.dialogs.messages(), []);
    assert.deepEqual(await violations(), []);
    assert.deepEqual(view.pageErrors, []);
    await view.context.close();
  });
});

// A page of another origin: fetches and form posts against the API, with the
// administrator logged in in the same browser.
function attackerPage(target) {
  const deleteBody = JSON.stringify({domain: 'nas.home.arpa'});
  const rootBody = JSON.stringify({...rootRequest(), KeyPassword: 'attacker'});
  // text/plain form posts: name + "=" + value becomes the body, so a field
  // named like the start of a JSON object makes a JSON body.
  const form = (action, json) => `
    <form method="POST" action="${target}${action}" enctype="text/plain" target="sink">
      <input type="hidden" name='${json.slice(0, -1)},"x":"' value='"}'>
    </form>`;
  return `<!doctype html><html><body>
    <iframe name="sink"></iframe>
    ${form('/api/certs/delete', deleteBody)}
    ${form('/api/certs/root', rootBody)}
    ${form('/api/logout', '{"a":1}')}
    <script>
      const target = ${JSON.stringify(target)};
      window.results = [];
      async function attack() {
        const attempts = [
          ['delete', '/api/certs/delete', ${JSON.stringify(deleteBody)}],
          ['root', '/api/certs/root', ${JSON.stringify(rootBody)}],
          ['create', '/api/certs/create', JSON.stringify({dns: ['evil.home.arpa'], password: 'x'})],
          ['logout', '/api/logout', ''],
        ];
        for (const [name, apiPath, body] of attempts) {
          await fetch(target + apiPath, {method: 'POST', mode: 'no-cors', credentials: 'include',
                                         headers: {'Content-Type': 'text/plain'}, body});
          results.push(name + ' sent');
        }
        try {
          const r = await fetch(target + '/api/certs', {credentials: 'include'});
          results.push('read listing: ' + (await r.text()).length);
        } catch (e) {
          results.push('listing unreadable');
        }
        for (const f of document.forms) {
          f.submit();
          await new Promise((resolve) => setTimeout(resolve, 300));
        }
        results.push('done');
      }
    </script></body></html>`;
}

async function serveAttacker(target) {
  const page = attackerPage(target);
  const attacker = http.createServer((request, response) => {
    response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    response.end(page);
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  return attacker;
}

test('another site cannot change the store through the logged-in browser', async () => {
  await withServer({requireLogin: true}, async (server) => {
    const attacker = await serveAttacker(server.url);
    try {
      assert.equal((await fetch(server.url + '/api/certs/root', {
                     method: 'POST',
                     headers: {'Content-Type': 'application/json', 'X-Setup-Code': server.setupCode()},
                     body: JSON.stringify(rootRequest()),
                   })).status, 200);
      const issued = await api(server, '/api/certs/create', {
        dns: ['nas.home.arpa'], commonname: 'nas', organizationname: ['Home'],
        organizationunit: ['IT'], password: rootPassword,
      });
      assert.equal(issued.status, 200, issued.text);
      fs.writeFileSync(path.join(server.store, 'sentinel.txt'), 'must survive');

      const view = await openPage(shared.browser, server);
      await view.page.goto(view.url);
      await logIn(view.page, rootPassword);
      await view.page.locator('#cards .card').first().waitFor();
      // After the administrator's own login, which the audit log records.
      const before = snapshot(server.store);
      const auditPath = path.join(server.store, 'root', 'audit.log');
      const auditBefore = fs.readFileSync(auditPath, 'utf8');

      const port = attacker.address().port;
      // 127.0.0.1 on another port is the same site (the cookie goes along,
      // SameSite=Strict or not); localhost is another site.
      for (const origin of [`http://127.0.0.1:${port}`, `http://localhost:${port}`]) {
        const answers = [];
        const page = await view.context.newPage();
        page.on('response', (r) => {
          if (r.url().startsWith(server.url + '/api/')) {
            answers.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
          }
        });
        await page.goto(origin + '/');
        await page.evaluate(() => attack());
        await page.waitForFunction(() => window.results.includes('done'));
        await page.waitForTimeout(500);
        const results = await page.evaluate(() => window.results);
        assert.ok(results.includes('listing unreadable'), `${origin}: ${results}`);
        const posts = answers.filter((a) => a.startsWith('POST'));
        assert.ok(posts.length >= 4, `${origin}: ${answers}`);
        for (const answer of posts) assert.match(answer, / 403$/, origin);
        await page.close();
      }

      // Nothing changed but the audit log, which may only have gained the
      // same-site page's listing: the keys went to the browser, which kept
      // them from the page, and a listing with keys is a key read.
      const withoutAudit = (files) => files.filter((f) => !f.startsWith(auditPath + ' '));
      assert.deepEqual(withoutAudit(snapshot(server.store)), withoutAudit(before));
      const added = fs.readFileSync(auditPath, 'utf8').slice(auditBefore.length)
          .split('\n').filter(Boolean).map((line) => JSON.parse(line).action);
      for (const action of added) assert.equal(action, 'key.read', added.join());
      // The logout attempts did not end the administrator's session either.
      const own = await view.context.request.get(server.url + '/api/certs');
      assert.equal(own.status(), 200);
      await view.context.close();
    } finally {
      attacker.close();
    }
  });
});
