// What an asset holds beyond its one picture, as the Library plugin tells it: a Live Photo has
// a LIVE badge that plays its motion, a RAW kept beside its JPEG has a badge, and sizes and
// counts (the card, the bag, its confirmation, the space moved to the trash) are over every
// file. The library's answers are scripted here, over the real program's; without the plugin
// the app is as it was.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';

import {plugin, ready, screenshot, useBrowser, useProgramOn, writeLibrary} from './support.mjs';

const browser = useBrowser();

// By file name: what the library would answer for the fixture of that name.
const FILES = {
  'IMG_0001.jpg': [
    {name: 'IMG_0001.jpg', size: 1_000_000, kind: 'photo'},
    {name: 'IMG_0001.MOV', size: 2_000_000, kind: 'pairedVideo'},
  ],
  'IMG_0002.jpg': [
    {name: 'IMG_0002.jpg', size: 3_000_000, kind: 'photo'},
    {name: 'IMG_0002.NEF', size: 20_000_000, kind: 'alternatePhoto'},
  ],
  'IMG_0003.jpg': [
    {name: 'IMG_E0003.jpg', size: 4_500_000, kind: 'fullSizePhoto'},
    {name: 'IMG_0003.jpg', size: 4_000_000, kind: 'photo'},
    {name: 'IMG_0003.AAE', size: 1_000, kind: 'adjustmentData'},
  ],
};

describe('the files of an asset', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});
  let app;
  let page;
  let byName;
  let clipPath;
  const pairedAsks = [];

  // The real plugin's answer, with the scripted assets' files in place of theirs.
  async function scriptLibrary() {
    await page.route('**/bridge/Library/resources', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      for (const item of body.data.items) {
        const name = [...byName.values()].find((scanned) => scanned.uri === item.uri)?.name;
        if (FILES[name]) item.files = FILES[name];
      }
      await route.fulfill({response, json: body});
    });
    // A Live Photo's motion is the fixture's video, made playable by the real plugin.
    await page.route('**/bridge/Playback/playable', async (route) => {
      const options = route.request().postDataJSON();
      if (options.resource !== 'pairedVideo') return route.continue();
      pairedAsks.push(options.uri);
      await route.fulfill({json: {data: {path: clipPath, mode: 'remux'}}});
    });
  }

  async function openBag(names) {
    await plugin(page, 'setBag', {keys: names.map((name) => byName.get(name).uri)});
    await page.goto(new URL('/#bag', app.url).href);
    await page.reload();
    await ready(page);
    await page.locator('#bag-grid .cell').nth(names.length - 1).waitFor();
  }

  async function confirmationText() {
    await page.click('#delete-button');
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    return (await dialog.locator('#confirm-text').textContent());
  }

  async function cancel() {
    await page.locator('#confirm-dialog button[value="cancel"]').click();
    await page.locator('#confirm-dialog').waitFor({state: 'hidden'});
  }

  before(async () => {
    ({app, page} = program);
    byName = new Map((await plugin(page, 'scan')).items.map((item) => [item.name, item]));
    const video = await page.evaluate(
        (uri) => window.Bridge.plugins.Playback.playable({uri, maxHeight: 1080}),
        byName.get('VID_0006.mp4').uri);
    clipPath = video.path;
    assert.ok(clipPath, 'the fixture video is playable');
    await scriptLibrary();
    await page.reload();
    await ready(page);
  });

  test('a Live Photo has a LIVE badge that plays its motion, and its true size', async () => {
    const card = page.locator('.card:not(.leaving)[data-depth="0"]');
    const badge = card.locator('.live-badge');
    await badge.waitFor();
    assert.match(await badge.getAttribute('aria-label'), /^Live Photo: play the motion of IMG_0001/);
    await page.locator('#meta .meta-details', {hasText: '3.0 MB in 2 files'}).waitFor();
    assert.equal(await card.locator('.raw-badge').count(), 0);

    await badge.hover();
    await card.locator('video.live-motion').waitFor();
    assert.deepEqual(pairedAsks, [byName.get('IMG_0001.jpg').uri]);
    assert.equal(await card.locator('video.live-motion').evaluate((video) => video.loop), true);
    await screenshot(page, 'live-photo');
    await page.mouse.move(5, 5);
    await card.locator('video.live-motion').waitFor({state: 'detached'});
    assert.equal(await card.getAttribute('data-live'), 'idle');
  });

  test('under reduced motion a hover plays nothing, a press plays it once', async () => {
    await page.emulateMedia({reducedMotion: 'reduce'});
    await page.reload();
    await ready(page);
    const card = page.locator('.card:not(.leaving)[data-depth="0"]');
    const badge = card.locator('.live-badge');
    await badge.waitFor();
    await badge.hover();
    // The hover's handler would have marked the card at once.
    assert.equal(await card.getAttribute('data-live'), null);
    // Read as the clip comes in: played once, it may be gone again soon after.
    const looped = page.evaluate(() => new Promise((resolve) => {
      new MutationObserver((records, observer) => {
        const video = document.querySelector('.card[data-depth="0"] video.live-motion');
        if (!video) return;
        observer.disconnect();
        resolve(video.loop);
      }).observe(document.body, {subtree: true, childList: true});
    }));
    await badge.click();
    assert.equal(await looped, false);
    await page.emulateMedia({reducedMotion: 'no-preference'});
  });

  test('a RAW kept beside its JPEG has a badge', async () => {
    await page.keyboard.press('ArrowRight');
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.jpg'}).waitFor();
    const badge = page.locator('.card:not(.leaving)[data-depth="0"] .raw-badge');
    await badge.waitFor();
    assert.equal(await badge.textContent(), 'RAW+JPEG');
    assert.match(await badge.getAttribute('aria-label'), /RAW and JPEG/);
    await page.locator('#meta .meta-details', {hasText: '23.0 MB in 2 files'}).waitFor();
    assert.equal(await page.locator('.card:not(.leaving)[data-depth="0"] .live-badge').count(), 0);
    await page.keyboard.press('Control+z');
  });

  test('the bag and its confirmation count every file', async () => {
    await openBag(['IMG_0004.jpg']);
    const single = `1 item, 1 file, ${await page.evaluate(async (size) => {
      const {formatBytes} = await import('/js/format.js');
      return formatBytes(size);
    }, byName.get('IMG_0004.jpg').size)}`;
    await page.locator('#bag-summary', {hasText: single}).waitFor();
    assert.ok((await confirmationText()).startsWith(`${single} from Camera will be moved`));
    await cancel();

    await openBag(['IMG_0001.jpg', 'IMG_0002.jpg', 'IMG_0003.jpg']);
    await page.locator('#bag-summary', {hasText: '3 items, 7 files, 34.5 MB'}).waitFor();
    assert.match(await confirmationText(),
                 /^3 items, 7 files, 34\.5 MB from Camera will be moved to the desktop trash/);
    await screenshot(page, 'bag-confirm-files');
    await cancel();
  });

  test('the space moved to the trash is that of every file', async () => {
    const before = await plugin(page, 'getStats');
    await page.click('#delete-button');
    await page.click('#confirm-dialog button[value="delete"]');
    await page.locator('#stats-notice', {hasText: 'Moved 3 items (34.5 MB)'}).waitFor();
    const stats = await plugin(page, 'getStats');
    assert.equal(stats.removedBytes - (before.removedBytes || 0), 34_501_000);
    assert.equal(stats.removedFiles - (before.removedFiles || 0), 3);
    assert.deepEqual(page.errors, []);
  });

  test('a program without the plugin leaves the app as it was', async () => {
    await page.unroute('**/bridge/Library/resources');
    // An older program knows no such plugin, and says so as the real server does.
    await page.route('**/bridge/Library/resources', (route) => route.continue(
        {url: route.request().url().replace('/bridge/Library/', '/bridge/NoSuchPlugin/')}));
    await openBag(['IMG_0004.jpg', 'IMG_0005.jpg']);
    await page.locator('#bag-summary', {hasText: /^2 items · /}).waitFor();
    assert.match(await confirmationText(), /^2 items \(.+\) from Camera will be moved/);
    await cancel();
    await page.goto(new URL('/#sort', app.url).href);
    await page.locator('.card[data-depth="0"].loaded').waitFor();
    assert.equal(await page.locator('.asset-badge').count(), 0);
    assert.equal(await page.locator('#offline').isVisible(), false);
    assert.deepEqual(page.errors, []);
  });
});
