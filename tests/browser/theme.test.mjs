// The light/dark switch: immediate, stored in local storage, restored on load.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {loadPage, phone, screenshot, screenshotBoth, useServerAndBrowser} from './lib/harness.mjs';

const shared = useServerAndBrowser({root: true});

async function themeState(page) {
  return page.evaluate(() => ({
    attribute: document.documentElement.getAttribute('data-bs-theme'),
    stored: localStorage.getItem('data-bs-theme'),
    ticked: document.getElementById('dark_theme').checked,
    background: getComputedStyle(document.body).backgroundColor,
  }));
}

test('the switch turns the page dark at once and the choice survives reloads', async () => {
  const view = await shared.loadedPage();
  const {page} = view;
  const light = await themeState(page);
  assert.deepEqual({...light, background: undefined},
                   {attribute: null, stored: null, ticked: false, background: undefined});

  await page.click('#dark_theme');
  const dark = await themeState(page);
  assert.deepEqual({...dark, background: undefined},
                   {attribute: 'dark', stored: 'dark', ticked: true, background: undefined});
  assert.notEqual(dark.background, light.background);
  await screenshotBoth(page, 'dark');

  await loadPage(view);
  assert.deepEqual(await themeState(page), dark);

  await page.click('#dark_theme');
  await loadPage(view);
  assert.deepEqual(await themeState(page), {...light, attribute: 'light', stored: 'light'});

  assert.deepEqual(view.pageErrors, []);
  assert.deepEqual(view.consoleErrors, []);
  await view.context.close();
});

test('on a phone the switch sits in the collapsed navigation', async () => {
  const view = await shared.loadedPage({viewport: phone});
  const {page} = view;
  assert.equal(await page.locator('#dark_theme').isVisible(), false);
  await page.click('.navbar-toggler');
  await page.locator('#navbarNav.show').waitFor();
  await page.click('#dark_theme');
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-bs-theme')), 'dark');
  await screenshot(page, 'dark-phone-menu');
  await view.context.close();
});
