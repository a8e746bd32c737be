// Access asked where the person is: the web app waits while the person answers on DedoDurur's
// consent page, opened in a second tab as the program would open it, and follows the access
// settings changed there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, afterEach, before, describe, test} from 'node:test';

import {
  writeLibrary,
  startProgram,
  temporaryRoot,
  openApp,
  ready,
  saved,
  screenshot,
  plugin,
  useBrowser,
} from './support.mjs';

const browser = useBrowser();

// The consent page in another tab of the same browser, as the address the program printed.
async function openConsent(page, url, mode) {
  const consent = await page.context().newPage();
  consent.errors = [];
  consent.on('pageerror', (error) => consent.errors.push(error.message));
  await consent.goto(url);
  await consent.locator(`body[data-mode="${mode}"]`).waitFor();
  return consent;
}

// What a person does by switching back to the app's tab.
async function lookAt(page) {
  await page.bringToFront();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

describe('access asked on the consent page', {timeout: 180_000}, () => {
  let root;
  let app;
  let page;

  before(() => {
    root = temporaryRoot();
    const library = path.join(root, 'library');
    writeLibrary(library);
    // Two more albums, one photo each.
    for (const album of ['Telegram', 'Screenshots']) {
      fs.mkdirSync(path.join(library, album));
      fs.copyFileSync(path.join(library, 'Camera', 'IMG_0001.jpg'),
                      path.join(library, album, `${album}.jpg`));
    }
  });

  after(() => {
    fs.rmSync(root, {recursive: true, force: true});
  });

  async function run(access) {
    app = await startProgram(root, access);
    page = await openApp(browser(), app.url);
  }

  async function finish() {
    assert.deepEqual(page.errors, []);
    await page.context().close();
    const running = app;
    app = null;
    await running.stop();
  }

  // A test that failed half-way leaves its program running, which would hold the container
  // (one program per container) and the test run open.
  afterEach(async () => {
    if (!app) return;
    const running = app;
    app = null;
    await page?.context().close().catch(() => {});
    await running.stop().catch(() => {});
  });

  test('the first run goes from "Allow access" to a sorted photo', async () => {
    await run('prompt');
    await page.locator('#access-title', {hasText: 'Let DedoDurur see your photos'}).waitFor();
    await page.click('#access-primary');
    await page.locator('#access-wait', {hasText: 'Answer in the DedoDurur window that just opened'})
        .waitFor();
    await screenshot(page, 'access-waiting');

    const consent = await openConsent(page, app.consentUrl, 'prompt');
    assert.doesNotMatch(consent.url(), /token/, 'the token leaves the address bar');
    await consent.locator('#lead', {hasText: path.join(root, 'library')}).waitFor();
    await screenshot(consent, 'consent-prompt');
    await consent.click('#allow-all');
    await consent.locator('body[data-mode="done"]').waitFor();

    await page.bringToFront();
    await ready(page);
    await page.locator('#count', {hasText: '8 left to sort of 8 items shown'}).waitFor();
    assert.ok(await page.locator('#limited-banner').isHidden());
    await page.keyboard.press('ArrowRight');
    await page.locator('#count', {hasText: '7 left to sort of 8 items shown'}).waitFor();
    await saved(page);
    assert.equal((await plugin(page, 'getKept')).keys.length, 1);
    assert.deepEqual(consent.errors, []);
    await finish();
  });

  test('limited access shows the two albums ticked', async () => {
    await run('prompt');
    await page.click('#access-primary');
    const consent = await openConsent(page, app.consentUrl, 'prompt');
    await consent.click('#choose-albums');
    await consent.locator('body[data-mode="prompt-albums"]').waitFor();
    await consent.getByLabel('Telegram').check();
    await consent.getByLabel('Screenshots').check();
    await screenshot(consent, 'consent-albums');
    await consent.click('#allow-selected');
    await consent.locator('body[data-mode="done"]').waitFor();

    await page.bringToFront();
    await ready(page);
    await page.locator('#limited-banner', {hasText: 'Limited access'}).waitFor();
    await page.locator('#count', {hasText: '2 left to sort of 2 items shown'}).waitFor();
    const names = (await plugin(page, 'scan')).items.map((item) => item.name).sort();
    assert.deepEqual(names, ['Screenshots.jpg', 'Telegram.jpg']);

    // The picker, from the banner: Camera added, the level stays limited.
    await page.click('#limited-change');
    await page.locator('#limited-wait').waitFor();
    const picker = await openConsent(page, app.consentUrl, 'picker');
    assert.ok(await picker.getByLabel('Telegram').isChecked());
    assert.ok(!(await picker.getByLabel('Camera').isChecked()));
    await picker.getByLabel('Camera').check();
    await picker.click('#done');
    await picker.locator('body[data-mode="done"]').waitFor();
    await page.bringToFront();
    await page.locator('#count', {hasText: '8 left to sort of 8 items shown'}).waitFor();
    assert.ok(await page.locator('#limited-banner').isVisible());
    assert.deepEqual([...consent.errors, ...picker.errors], []);
    await finish();
  });

  test('access revoked in the settings page shows the denied screen on focus', async () => {
    await run('granted');
    await ready(page);
    const settings = await openConsent(page, app.consentUrl, 'settings');
    assert.ok(await settings.locator('input[name="level"][value="granted"]').isChecked());
    await settings.check('input[name="level"][value="denied"]');
    await settings.click('#save');
    await settings.locator('#result', {hasText: 'Saved'}).waitFor();
    await screenshot(settings, 'consent-settings');

    await lookAt(page);
    await page.locator('#access-title', {hasText: 'DedoDurur cannot see your photos'}).waitFor();
    await page.locator('body[data-access="denied"]').waitFor({state: 'attached'});
    await screenshot(page, 'access-revoked');

    // And back: the library is read again as soon as the app is looked at.
    await settings.bringToFront();
    await settings.check('input[name="level"][value="granted"]');
    await settings.click('#save');
    await settings.locator('#result', {hasText: 'Saved'}).waitFor();
    await lookAt(page);
    await ready(page);
    await page.locator('#count', {hasText: /left to sort of 8 items shown/}).waitFor();
    assert.deepEqual(settings.errors, []);
    await finish();
  });
});
