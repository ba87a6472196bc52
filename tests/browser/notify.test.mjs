// The notifications dialog in Chromium: the settings as the server read them
// (no secret shown), the test button with each channel's outcome next to it
// (a webhook that receives it, a mail relay that is not there), judged by
// the receiver itself and by axe, in four looks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {
  assertAccessible,
  createRoot,
  desktop,
  freePort,
  launchBrowser,
  openPage,
  loadPage,
  phone,
  screenshot,
  startServer,
} from './lib/harness.mjs';

const received = [];
let receiver;
let server;
let browser;
let secretDir;

before(async () => {
  receiver = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      received.push({url: request.url, body});
      response.end('{}');
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
  secretDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantro-notify-'));
  fs.writeFileSync(path.join(secretDir, 'smtp.pass'), 'relay-password-9\n');
  server = await startServer({
    settings: {
      NOTIFY_WEBHOOK_URL: `http://127.0.0.1:${receiver.address().port}/hook?token=HookToken42`,
      NOTIFY_WEBHOOK_FORMAT: 'json',
      NOTIFY_SMTP_URL: `smtp://127.0.0.1:${await freePort()}`,
      NOTIFY_SMTP_USER: 'vantro',
      NOTIFY_SMTP_PASSWORD_FILE: path.join(secretDir, 'smtp.pass'),
      NOTIFY_EMAIL_FROM: 'ca@example.org',
      NOTIFY_EMAIL_TO: 'ops@example.org',
      PUBLIC_URL: 'https://ca.example/',
    },
  });
  await createRoot(server);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  receiver?.close();
  fs.rmSync(secretDir, {recursive: true, force: true});
});

async function openNotifications(page) {
  // On a phone the navigation's buttons sit in the collapsed menu.
  if (!(await page.locator('#notify_button').isVisible())) {
    await page.click('.navbar-toggler');
    await page.locator('#notify_button').waitFor({state: 'visible'});
  }
  await page.click('#notify_button');
  await page.locator('#notify').waitFor({state: 'visible'});
  await page.waitForFunction(() => document.getElementById('notify_state').textContent !== '…');
}

test('the dialog shows the settings and the test reaches each channel or says why not', async () => {
  const view = await openPage(browser, server);
  const {page} = view;
  await loadPage(view);
  await openNotifications(page);
  assert.equal(await page.textContent('#notify_state'), 'Notices are on.');
  const settings = await page.textContent('#notify_settings');
  assert.match(settings, /Thresholds30 days, 14 days, 7 days, 1 day/);
  assert.match(settings, /\/hook \(json\)/);
  assert.match(settings, /Toops@example\.org/);
  await assertAccessible(page, 'notifications dialog');

  const before = received.length;
  await page.click('#notify_test');
  await page.waitForSelector('#notify_result [data-channel="email"]');
  assert.equal(await page.textContent('#notify_result [data-channel="webhook"].text-success'), 'webhook: sent');
  assert.match(await page.textContent('#notify_result [data-channel="email"].text-danger'),
               /^email: failed \(Couldn't connect/);
  assert.equal(received.length, before + 1);
  assert.equal(JSON.parse(received.at(-1).body).event, 'test');
  assert.equal(received.at(-1).url, '/hook?token=HookToken42');
  await page.locator('#notify_recent_box:not(.d-none)').waitFor();
  await assertAccessible(page, 'notifications dialog after a test');

  // Neither the relay's password nor the webhook's token reaches the page.
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  assert.equal(html.includes('relay-password-9'), false);
  assert.equal(html.includes('HookToken42'), false);

  for (const [name, viewport] of [['desktop', desktop], ['phone', phone]]) {
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({colorScheme: scheme});
      await screenshot(page, `notify-${name}-${scheme}`);
    }
  }
  assert.deepEqual(view.pageErrors, []);
  await view.context.close();
});
