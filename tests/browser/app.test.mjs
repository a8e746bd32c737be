// The web app in Debian's Chromium against the real program: a person sorts a small library,
// empties the junk bag into the trash, and finds everything as they left it after a reload.
// Screenshots of each screen go to DEDODURUR_ARTIFACTS (default: ./artifacts).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {
  FIXTURES,
  writeLibrary,
  startProgram,
  temporaryRoot,
  openApp,
  ready,
  saved,
  screenshot,
  plugin,
  currentName,
  dragCurrentCard,
  useBrowser,
  useProgramOn,
} from './support.mjs';

const browser = useBrowser();

describe('sorting a library', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});
  let root;
  let app;
  let page;
  let items;

  before(async () => {
    ({root, app, page} = program);
    items = (await plugin(page, 'scan')).items;
  });

  test('shows the library oldest first with its count', async () => {
    assert.deepEqual(
        items.map((item) => item.name), FIXTURES.map((f) => f.name),
        'scan lists the fixtures oldest first');
    await page.locator('#count', {hasText: '6 left to sort of 6 items shown'}).waitFor();
    await page.locator('.card[data-depth="0"].loaded').waitFor();
    assert.equal(await currentName(page), 'IMG_0001.jpg');
    assert.match(await page.locator('#storage').textContent(), /free of/);
    await screenshot(page, 'sort-desktop');
    const phone = await openApp(browser(), app.url, {width: 390, height: 844});
    await ready(phone);
    await phone.locator('.card[data-depth="0"].loaded').waitFor();
    await screenshot(phone, 'sort-phone');
    assert.deepEqual(phone.errors, []);
    await phone.context().close();
  });

  test('swipes, undoes and saves every step', async () => {
    await dragCurrentCard(page, -260);  // junk IMG_0001 by pointer
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.jpg'}).waitFor();
    await page.keyboard.press('ArrowRight');  // keep IMG_0002
    await page.locator('#meta .meta-name', {hasText: 'IMG_0003.jpg'}).waitFor();
    await page.click('#junk-button');  // junk IMG_0003
    await page.locator('#bag-badge', {hasText: '2'}).waitFor();
    await page.keyboard.press('Control+z');  // IMG_0003 comes back
    await page.locator('#meta .meta-name', {hasText: 'IMG_0003.jpg'}).waitFor();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    await page.keyboard.press('ArrowLeft');  // junk IMG_0003 again
    await page.locator('#count', {hasText: '3 left to sort of 6 items shown'}).waitFor();
    await saved(page);

    await page.reload();
    await ready(page);
    await page.locator('#count', {hasText: '3 left to sort of 6 items shown'}).waitFor();
    assert.equal(await currentName(page), 'IMG_0004.jpg', 'sorted items are skipped');
    assert.equal(await page.locator('#bag-badge').textContent(), '2');
    const bag = (await plugin(page, 'getBag')).keys;
    assert.deepEqual([...bag].sort(), [items[0].uri, items[2].uri].sort());
    assert.deepEqual((await plugin(page, 'getKept')).keys, [items[1].uri]);
  });

  test('deletes the bag into the trash after one confirmation', async () => {
    await page.click('a[href="#bag"][data-route]');
    await page.locator('#bag-grid .cell').nth(1).waitFor();
    assert.equal(await page.locator('#bag-grid .cell').count(), 2);
    await page.locator('#bag-grid .cell.loaded').nth(1).waitFor();
    await screenshot(page, 'bag');
    await page.click('#delete-button');
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.match(text, /2 items, 2 files, \d[\d.]* (B|kB|MB) from/);
    assert.match(text, /trash/);
    await screenshot(page, 'confirm');
    await page.click('#confirm-dialog button[value="delete"]');
    await page.locator('#stats-notice', {hasText: 'Moved 2 items'}).waitFor();
    await page.locator('#stat-removed-files', {hasText: '2'}).waitFor();
    assert.equal(await page.locator('#stat-swipes').textContent(), '3');
    assert.equal(await page.locator('#stat-kept').textContent(), '1');
    await screenshot(page, 'stats');

    const trashed = fs.readdirSync(app.trash);
    for (const name of ['IMG_0001.jpg', 'IMG_0003.jpg']) {
      assert.ok(trashed.includes(name), `${name} is in the trash (${trashed.join(', ')})`);
      assert.ok(!fs.existsSync(path.join(root, 'library', 'Camera', name)));
    }
    const stats = await plugin(page, 'getStats');
    assert.equal(stats.removedFiles, 2);
    assert.equal(stats.removedBytes, items[0].size + items[2].size);

    await page.reload();
    await ready(page);
    assert.equal(await page.locator('#bag-badge').textContent(), '0');
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
    assert.deepEqual((await plugin(page, 'getKept')).keys, [items[1].uri]);
  });

  test('keeps the settings across a reload', async () => {
    await page.goto(new URL('/#settings', app.url).href);
    await ready(page);
    await page.locator('#settings-labels input').first().waitFor();
    await screenshot(page, 'settings');
    await page.uncheck('#settings-videos');
    await saved(page);
    await page.goto(new URL('/#sort', app.url).href);
    await ready(page);
    await page.locator('#count', {hasText: '2 left to sort of 3 items shown'}).waitFor();
    await page.reload();
    await ready(page);
    await page.locator('#count', {hasText: '2 left to sort of 3 items shown'}).waitFor();
    assert.equal((await plugin(page, 'getSettings')).settings.videos, false);
    assert.deepEqual(page.errors, []);
  });

  test('drops kept items whose files have gone', async () => {
    fs.rmSync(path.join(root, 'library', 'Camera', 'IMG_0002.jpg'));
    await page.reload();
    await ready(page);
    await page.locator('body[data-checked="true"]').waitFor({state: 'attached'});
    await saved(page);
    assert.deepEqual((await plugin(page, 'getKept')).keys, []);
  });

  test('plays a video from its preview file', async () => {
    await page.goto(new URL('/#settings', app.url).href);
    await ready(page);
    await page.check('#settings-videos');
    await page.click('a[href="#sort"][data-route]');
    await page.locator('#count', {hasText: '3 left to sort of 3 items shown'}).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.locator('#meta .meta-name', {hasText: 'VID_0006.mp4'}).waitFor();
    await page.click('.card[data-depth="0"] .play');
    const video = page.locator('.card[data-depth="0"] video');
    await video.waitFor();
    assert.match(await video.getAttribute('src'), /^\/files\//);
    // The address the page got is one the server serves.
    const status = await page.evaluate(
        async (src) => (await fetch(src, {headers: {Range: 'bytes=0-15'}})).status,
        await video.getAttribute('src'));
    assert.ok(status === 200 || status === 206, `the video file answered ${status}`);
    await screenshot(page, 'sort-video');
    assert.deepEqual(page.errors, []);
  });
});

describe('without full access', {timeout: 120_000}, () => {
  const cases = [
    {access: 'prompt', heading: 'Let DedoDurur see your photos', button: 'Allow access'},
    {access: 'denied', heading: 'DedoDurur cannot see your photos', text: 'access settings'},
    {access: 'limited', extra: ['--limited-albums', 'Camera'], banner: 'Limited access'},
  ];
  for (const c of cases) {
    test(`--access ${c.access}`, async () => {
      const root = temporaryRoot();
      writeLibrary(path.join(root, 'library'));
      const app = await startProgram(root, c.access, c.extra);
      const page = await openApp(browser(), app.url);
      try {
        if (c.heading) {
          await page.locator('#access-title', {hasText: c.heading}).waitFor();
          if (c.button) await page.locator('#access-primary', {hasText: c.button}).waitFor();
          if (c.text) {
            await page.locator('#access-text', {hasText: c.text}).waitFor();
            await page.click('#access-primary');  // the settings window; says where it opened
            await page.locator('#access-note', {hasText: 'window that just opened'}).waitFor();
          }
        } else {
          await ready(page);
          await page.locator('#limited-banner', {hasText: c.banner}).waitFor();
          await page.locator('#count', {hasText: '6 left to sort of 6 items shown'}).waitFor();
        }
        await screenshot(page, `access-${c.access}`);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
        await app.stop();
        fs.rmSync(root, {recursive: true, force: true});
      }
    });
  }
});
