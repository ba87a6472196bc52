// The audit log dialog: the most recent changes, newest first, names shown
// as text (a hostile name stays text), failures marked with their status.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {
  createCert,
  postJson,
  rootPassword,
  screenshotBoth,
  useServerAndBrowser,
} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

test('the dialog lists the recorded changes, newest first, as text', async () => {
  // Not a host name, so refused; the attempt is logged with the name as sent.
  const hostile = '<img src=x onerror=window.pwned=1>.example';
  await createCert(shared.server, {commonname: 'A', dns: ['a.example'], password: rootPassword});
  const invalid = await postJson(shared.server, '/api/certs/create',
      {commonname: 'H', dns: [hostile], password: rootPassword});
  assert.equal(invalid.status, 400);
  const refused = await postJson(shared.server, '/api/certs/create',
      {commonname: 'B', dns: ['b.example'], password: 'wrong'});
  assert.equal(refused.status, 403);

  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#show_audit');
  const dialog = page.locator('#audit_log');
  await dialog.waitFor({state: 'visible'});
  const rows = dialog.locator('#audit_entries tr');
  await rows.nth(3).waitFor();
  const table = await rows.evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  assert.deepEqual(table.map((cells) => [cells[3], cells[4], cells[6]]), [
    ['cert.issue', 'b.example', 'failure 403'],
    ['cert.issue', hostile, 'failure 400'],
    ['cert.issue', 'a.example', 'success'],
    ['root.create', 'root', 'success'],
  ]);
  assert.equal(table[0][1], '127.0.0.1');
  assert.equal(table[0][2], '');  // the open API: nobody logged in
  assert.equal(table[1][5], '');
  assert.match(table[2][5], /^\d+$/);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await dialog.locator('#audit_entries img').count(), 0);
  assert.equal(await rows.nth(0).locator('td').nth(6).getAttribute('title'), 'incorrect password');
  await screenshotBoth(page, 'audit-dialog');

  // Opened again, it reads the log again.
  await page.click('#audit_log .btn-close');
  await dialog.waitFor({state: 'hidden'});
  await postJson(shared.server, '/api/certs/delete', {domain: 'a.example'});
  await page.click('#show_audit');
  await dialog.locator('#audit_entries tr', {hasText: 'cert.delete'}).waitFor();
  assert.equal(await rows.count(), 5);
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
  await view.context.close();
});

test('"Older" pages back through the log until its first entry', async () => {
  // Entries beyond the first page, written as the server writes them.
  const log = path.join(shared.server.store, 'root', 'audit.log');
  const lines = [];
  for (let i = 0; i < 130; i++) {
    lines.push(JSON.stringify({time: '2026-12-17T18:00:00Z', client: '192.0.2.1',
      action: 'cert.delete', name: `old${i}.example`, serial: '', result: 'failure',
      status: 404, error: 'not found'}));
  }
  fs.appendFileSync(log, lines.join('\n') + '\n');
  const total = fs.readFileSync(log, 'utf8').trimEnd().split('\n').length;

  const view = await shared.loadedPage();
  const {page} = view;
  await page.click('#show_audit');
  const dialog = page.locator('#audit_log');
  const rows = dialog.locator('#audit_entries tr');
  const older = dialog.locator('#audit_older');
  await older.waitFor({state: 'visible'});
  assert.equal(await rows.count(), 100);
  assert.equal(await rows.nth(0).locator('td').nth(4).textContent(), 'old129.example');
  await older.click();
  await rows.nth(total - 1).waitFor();
  assert.equal(await rows.count(), total);
  assert.equal(await older.isHidden(), true);
  assert.equal(await rows.nth(total - 1).locator('td').nth(3).textContent(), 'root.create');
  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
  await view.context.close();
});
