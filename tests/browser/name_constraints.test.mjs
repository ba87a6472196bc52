// Chromium enforces the root's name constraints: with the constrained root as
// its only added trust anchor, it loads a server the CA issued inside the
// permitted domain and refuses one whose certificate (made by hand with
// openssl under the same root) names a host outside it.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {createCert, freePort, launchBrowser, rootPassword, useServerAndBrowser} from './lib/harness.mjs';

// The test launches a browser of its own, with a home holding the trust anchor.
const shared = useServerAndBrowser({
  browser: false,
  root: {PermittedDNSDomains: ['home.arpa']},
  prepare: (server) =>
    createCert(server, {dns: ['nas.home.arpa'], keytype: 'ecdsa-p256', password: rootPassword}),
});
let work;
const tlsServers = [];

const run = (command, args) => execFileSync(command, args, {encoding: 'utf8', stdio: 'pipe'});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// openssl s_server on 127.0.0.1 with the given certificate and key.
async function serveTls(cert, key) {
  const port = await freePort();
  const child = spawn('openssl', ['s_server', '-quiet', '-www', '-accept', `127.0.0.1:${port}`,
                                  '-cert', cert, '-key', key], {stdio: 'ignore'});
  tlsServers.push(child);
  for (let i = 0; i < 100; i++) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (open) return port;
    await sleep(50);
  }
  throw new Error('openssl s_server did not start');
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-nc-'));
});

after(async () => {
  for (const child of tlsServers) child.kill('SIGTERM');
  if (work) fs.rmSync(work, {recursive: true, force: true});
});

test('Chromium refuses a server outside the root\'s permitted domains', async () => {
  const root = path.join(shared.server.store, 'root', 'root.crt');
  // Certificates signed by hand with the root key, differing only in the name.
  const plainRootKey = path.join(work, 'root-plain.key');
  run('openssl', ['pkey', '-in', path.join(shared.server.store, 'root', 'root.key'), '-passin',
                  'pass:' + rootPassword, '-out', plainRootKey]);
  const handMade = (name, serial) => {
    const base = path.join(work, name);
    run('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
                    '-nodes', '-keyout', base + '.key', '-subj', '/CN=' + name, '-out',
                    base + '.csr']);
    fs.writeFileSync(base + '.ext', `subjectAltName=DNS:${name}\nextendedKeyUsage=serverAuth\n`);
    run('openssl', ['x509', '-req', '-in', base + '.csr', '-CA', root, '-CAkey', plainRootKey,
                    '-set_serial', serial, '-days', '30', '-extfile', base + '.ext', '-out',
                    base + '.crt']);
    return [base + '.crt', base + '.key'];
  };
  const [outside, outsideKey] = handMade('www.example.com', '9');
  const [control, controlKey] = handMade('printer.home.arpa', '10');

  // The root as the only added trust anchor, in an NSS database of a home of
  // its own.
  const home = path.join(work, 'home');
  const nssdb = 'sql:' + path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), {recursive: true});
  run('certutil', ['-N', '-d', nssdb, '--empty-password']);
  run('certutil', ['-A', '-d', nssdb, '-t', 'C,,', '-n', 'vantro-root', '-i', root]);

  const nas = path.join(shared.server.store, 'nas.home.arpa');
  const insidePort = await serveTls(path.join(nas, 'nas.home.arpa.crt'),
                                    path.join(nas, 'nas.home.arpa.key'));
  const outsidePort = await serveTls(outside, outsideKey);
  const controlPort = await serveTls(control, controlKey);

  const browser = await launchBrowser({
    env: {...process.env, HOME: home},
    extraArgs: ['--host-resolver-rules=MAP * 127.0.0.1'],
  });
  try {
    const page = await (await browser.newContext()).newPage();
    // Inside: trusted through the root alone.
    const ok = await page.goto(`https://nas.home.arpa:${insidePort}/`);
    assert.equal(ok.status(), 200);
    // Made by hand the same way, inside the permitted domain: trusted too.
    const handMadeOk = await page.goto(`https://printer.home.arpa:${controlPort}/`);
    assert.equal(handMadeOk.status(), 200);
    // Outside: the same root and the same making, but the name breaks the
    // constraints (Chromium reports the violation as an invalid certificate).
    await assert.rejects(page.goto(`https://www.example.com:${outsidePort}/`),
                         /net::ERR_CERT_(INVALID|NAME_CONSTRAINT_VIOLATION)/);
  } finally {
    await browser.close();
  }
});
