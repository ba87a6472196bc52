// Shared pieces of the browser tests: the real server binary in a temporary
// store, Debian's Chromium through playwright-core, and small recorders for
// what a page does (dialogs, console, requests).
import assert from 'node:assert/strict';
import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
// Screenshots go to the build's test directory (VANTRO_ARTIFACTS, set by
// CTest), never into the source tree.
export const artifactsDir =
    process.env.VANTRO_ARTIFACTS || path.join(os.tmpdir(), 'vantro-browser-artifacts');

export const desktop = {width: 1280, height: 800};
export const phone = {width: 390, height: 844};

// Settings the server would otherwise take from our own environment.
const kServerSettings = [
  'CERTS_PATH', 'SERVER_ADDRESS', 'SERVER_PORT', 'ENABLE_TLS', 'CERT_FILE', 'KEY_FILE',
  'REQUIRE_LOGIN', 'ALLOWED_HOSTS', 'VANTRO_TEST_SESSION_IDLE_SECONDS',
  'VANTRO_TEST_SESSION_MAX_SECONDS', 'VANTRO_TEST_REMOTE_CLIENTS', 'VANTRO_TEST_POOL_WORKERS',
  'VANTRO_TEST_POOL_QUEUE', 'SETUP_FROM_LOOPBACK', 'VANTRO_TEST_AUDIT_SUMMARY_SECONDS',
  'VANTRO_TEST_AUDIT_MAX_BYTES',
];

function serverBinary() {
  const binary = process.env.VANTRO_BINARY;
  if (!binary) throw new Error('VANTRO_BINARY must name the built server');
  return binary;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the server in a fresh directory with its own vantro.conf and an
// empty store, on a free loopback port. The open API (REQUIRE_LOGIN=false)
// unless requireLogin; settings adds variables to the server's environment.
export async function startServer({requireLogin = false, settings = {}} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-browser-'));
  const port = await freePort();
  fs.writeFileSync(
      path.join(dir, 'vantro.conf'),
      `CERTS_PATH=./certs\nSERVER_ADDRESS=127.0.0.1\nSERVER_PORT=${port}\n` +
          (requireLogin ? '' : 'REQUIRE_LOGIN=false\n'));
  fs.mkdirSync(path.join(dir, 'certs'));

  const env = {...process.env};
  for (const name of kServerSettings) delete env[name];
  Object.assign(env, settings);
  const child = spawn(serverBinary(), [], {cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe']});
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  let exited = null;
  const exit = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = {code, signal};
    resolve();
  }));

  for (let attempt = 0; !(await canConnect(port)); attempt++) {
    if (exited || attempt >= 400) {
      child.kill('SIGKILL');
      throw new Error(`server did not start (${JSON.stringify(exited)}):\n${output}`);
    }
    await sleep(50);
  }

  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    store: path.join(dir, 'certs'),
    output: () => output,
    // The setup code the server printed at start, or undefined.
    setupCode: () => /setup code \(needed to create the root CA\): (\S+)\n/.exec(output)?.[1],
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        await Promise.race([exit, sleep(5000)]);
        if (!exited) {
          child.kill('SIGKILL');
          await exit;
        }
      }
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// POSTs a JSON body straight to the API, bypassing the page.
export async function postJson(server, apiPath, body, headers = {}) {
  const response = await fetch(server.url + apiPath, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', ...headers},
    body: JSON.stringify(body),
  });
  return {status: response.status, text: await response.text()};
}

export async function listing(server) {
  const response = await fetch(server.url + '/api/certs');
  return JSON.parse(await response.text());
}

export const rootPassword = 'root-secret';

export function rootRequest(overrides = {}) {
  return {
    CommonName: 'Home Root CA',
    Organization: ['Home'],
    OrganizationalUnit: ['IT'],
    Country: ['DE'],
    Locality: ['Berlin'],
    Province: ['Berlin'],
    StreetAddress: ['Example Street 1'],
    PostalCode: ['10115'],
    ValidityYears: 10,
    KeyPassword: rootPassword,
    ...overrides,
  };
}

// The root dialog's fields (element ids) as a first-time user fills them in.
export function rootFormFields(overrides = {}) {
  return {
    rootcommonname: 'Home Root CA',
    rootorganizationname: 'Home',
    rootorganizationalunit: 'IT',
    rootCountry: 'DE',
    rootLocality: 'Berlin',
    rootProvince: 'Berlin',
    rootStreetAddress: 'Example Street 1',
    rootPostalCode: '10115',
    rootValidityYears: '10',
    rootkeypassword: rootPassword,
    rootkeypassword_repeat: overrides.rootkeypassword ?? rootPassword,
    ...overrides,
  };
}

// Types each value into the input of that id.
export async function fillFields(page, fields) {
  for (const [id, value] of Object.entries(fields)) await page.fill('#' + id, value);
}

export async function createRoot(server, overrides = {}) {
  // Loopback needs the printed setup code too (when the server asks for one).
  const code = server.setupCode?.();
  const answer = await postJson(server, '/api/certs/root', rootRequest(overrides),
                                code ? {'X-Setup-Code': code} : {});
  if (answer.text !== '{"status":"ok"}') {
    throw new Error(`root creation failed: ${answer.status} ${answer.text}`);
  }
}

export async function createCert(server, request) {
  const answer = await postJson(server, '/api/certs/create', request);
  if (answer.status !== 200) {
    throw new Error(`certificate creation failed: ${answer.status} ${answer.text}`);
  }
}

// Debian's Chromium, headless; `env` and `extraArgs` for a test that needs a
// home of its own or its own host resolution.
export async function launchBrowser({env, extraArgs = []} = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    ...(env ? {env} : {}),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// Records what the page tells its user: the results it shows in the page
// (each message's fixed words, the element of class "notice-text", type
// "notice"), and native alerts and confirmations, which it should only use
// to confirm a deletion. Alerts are accepted; a confirmation gets the answer
// set in `confirmAnswer`.
class DialogLog {
  constructor(page) {
    this.seen = [];
    this.confirmAnswer = true;
    this.listeners = new Set();
    page.on('dialog', async (dialog) => {
      const record = {type: dialog.type(), message: dialog.message()};
      if (dialog.type() === 'confirm' && !this.confirmAnswer) {
        await dialog.dismiss();
      } else {
        await dialog.accept();
      }
      this.record(record);
    });
  }

  record(record) {
    this.seen.push(record);
    for (const listener of [...this.listeners]) listener(record);
  }

  // Native alerts seen (the page shows its results in the page instead).
  alerts() {
    return this.seen.filter((record) => record.type === 'alert').map((record) => record.message);
  }

  // Resolves with the next dialog (from now on) whose message matches.
  next(match, timeoutMs = 60000) {
    const matches = (record) =>
        match instanceof RegExp ? match.test(record.message) : record.message === match;
    return new Promise((resolve, reject) => {
      const listener = (record) => {
        if (!matches(record)) return;
        this.listeners.delete(listener);
        clearTimeout(timer);
        resolve(record);
      };
      const timer = setTimeout(() => {
        this.listeners.delete(listener);
        reject(new Error(`no dialog ${match}; seen: ${JSON.stringify(this.seen)}`));
      }, timeoutMs);
      this.listeners.add(listener);
    });
  }

  messages() {
    return this.seen.map((record) => record.message);
  }
}

// A page in its own browser context (own local storage), with recorders.
// Reduced motion switches Bootstrap's fades off, so dialogs settle at once.
export async function openPage(browser, server, {viewport = desktop} = {}) {
  const context = await browser.newContext({
    viewport,
    reducedMotion: 'reduce',
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const dialogs = new DialogLog(page);
  // Every notice the page adds, as it appears.
  await page.exposeBinding('__vantroNotice', (source, text) =>
    dialogs.record({type: 'notice', message: text}));
  await context.addInitScript(() => {
    const seen = new WeakSet();
    const report = (node) => {
      if (!(node instanceof Element)) return;
      const found = node.matches('.notice-text') ? [node] : [...node.querySelectorAll('.notice-text')];
      for (const text of found) {
        if (seen.has(text)) continue;
        seen.add(text);
        window.__vantroNotice(text.textContent);
      }
    };
    new MutationObserver((mutations) => {
      for (const mutation of mutations) mutation.addedNodes.forEach(report);
    }).observe(document, {childList: true, subtree: true});
  });
  const consoleErrors = [];
  const pageErrors = [];
  const requests = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.startsWith('/api/')) {
      requests.push({
        method: request.method(),
        path: new URL(request.url()).pathname,
        url: request.url(),
        headers: request.headers(),
        body: request.postData(),
      });
    }
  });
  return {page, context, dialogs, consoleErrors, pageErrors, requests, url: server.url + '/'};
}

// Loads the page and waits until the first listing has been drawn.
export async function loadPage(view) {
  const drawn = view.page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certs');
  await view.page.goto(view.url);
  await drawn;
  await view.page.waitForFunction(() => document.getElementById('cards').childElementCount > 0);
}

// One server and one Chromium shared by all the tests of a file: started by a
// `before` hook, stopped by an `after` hook. The server gets a root (true, or
// the request's overrides) and then whatever `prepare` adds; `server: null`
// starts none, `browser: false` launches none. The returned object's fields
// are filled in when the hook has run, so tests read them inside their bodies.
export function useServerAndBrowser(
    {server: serverOptions = {}, root = false, prepare, browser: wantBrowser = true} = {}) {
  const shared = {
    server: null,
    browser: null,
    // A fresh page (own context) on the shared server, not loaded yet.
    openPage: (options) => openPage(shared.browser, shared.server, options),
    // A fresh page with its first listing drawn.
    async loadedPage(options) {
      const view = await shared.openPage(options);
      await loadPage(view);
      return view;
    },
  };
  before(async () => {
    if (serverOptions) {
      shared.server = await startServer(serverOptions);
      if (root) await createRoot(shared.server, root === true ? {} : root);
      if (prepare) await prepare(shared.server);
    }
    if (wantBrowser) shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// A server of the test's own for the length of `body`, stopped however it ends.
export async function withServer(options, body) {
  const server = await startServer(options);
  try {
    return await body(server);
  } finally {
    await server.stop();
  }
}

// The whole page, or with fullPage false what the screen shows.
export async function screenshot(page, name, {fullPage = true} = {}) {
  fs.mkdirSync(artifactsDir, {recursive: true});
  await page.screenshot({path: path.join(artifactsDir, `${name}.png`), fullPage});
}

// Desktop and phone-width pictures of the same state.
export async function screenshotBoth(page, name) {
  const original = page.viewportSize();
  await page.setViewportSize(desktop);
  await screenshot(page, `${name}-desktop`);
  await page.setViewportSize(phone);
  await screenshot(page, `${name}-phone`);
  await page.setViewportSize(original);
}

// Entry names of a zip file, read by Python's zipfile (not by our code).
export function zipEntries(file) {
  const script = 'import sys, zipfile\n' +
      'z = zipfile.ZipFile(sys.argv[1])\n' +
      'assert z.testzip() is None\n' +
      'print("\\n".join(z.namelist()))';
  return execFileSync('python3', ['-c', script, file], {encoding: 'utf8'}).trim().split('\n');
}

// The subject of a PEM certificate as openssl prints it, one RDN per line.
export function opensslSubject(pemText) {
  return execFileSync('openssl', ['x509', '-noout', '-subject', '-nameopt', 'multiline,utf8'],
                      {input: pemText, encoding: 'utf8'});
}

const axeSource = fs.readFileSync(
    createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe-core on the whole document as it is now: no critical and no serious
// violation. The report names each rule and the elements it found.
export async function assertAccessible(page, screen) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(axeSource);
  }
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations
        .filter((v) => v.impact === 'critical' || v.impact === 'serious')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 5).map((n) =>
          n.target.join(' ') + ' ' + (n.any[0]?.message ?? '')).join(' | ')}`);
  });
  assert.deepEqual(violations, [], screen);
}
