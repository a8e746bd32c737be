// The "Review similar" screen against the real program: the analysis of a small library
// finds a photo and its smaller copy, a burst and a blurred shot; the person keeps the
// suggested best, puts the rest in the junk bag in one step and takes it back with Undo.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {FIRST_DAY, plugin, saved, screenshot, useBrowser, useProgramOn} from './support.mjs';

// Minutes after the first photo; bursts lie within the ten minutes of "similar".
const PHOTOS = [
  {name: 'scene.jpg', source: 'testsrc2=s=800x600', minutes: 0},
  {name: 'scene-copy.jpg', from: 'scene.jpg', filter: 'scale=400:300', minutes: 2},
  {name: 'fractal.jpg', source: 'mandelbrot=s=640x480', minutes: 600},
  {name: 'fractal-burst.jpg', from: 'fractal.jpg', filter: 'crop=in_w*0.97:in_h*0.97', minutes: 601},
  {name: 'bars.jpg', source: 'smptehdbars=s=640x360', minutes: 1200},
  {name: 'bars-blurred.jpg', from: 'bars.jpg', filter: 'boxblur=12:4,scale=600:340', minutes: 2400},
];

function writePhotos(folder) {
  fs.mkdirSync(folder, {recursive: true});
  for (const photo of PHOTOS) {
    const file = path.join(folder, photo.name);
    const input = photo.source ? ['-f', 'lavfi', '-i', photo.source] :
                                 ['-i', path.join(folder, photo.from), '-vf', photo.filter];
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...input, '-frames:v', '1', '-q:v', '3', file]);
    const when = FIRST_DAY + photo.minutes * 60;
    fs.utimesSync(file, when, when);
  }
}

const browser = useBrowser();

describe('reviewing similar photos', {timeout: 180_000}, () => {
  const program =
      useProgramOn(browser, {write: (library) => writePhotos(path.join(library, 'Camera'))});
  let page;
  let uriOf;
  const similarity = (method, options) =>
      page.evaluate(([m, o]) => window.Bridge.plugins.Similarity[m](o), [method, options]);

  before(async () => {
    ({page} = program);
    const items = (await plugin(page, 'scan')).items;
    uriOf = Object.fromEntries(items.map((item) => [item.name, item.uri]));
  });

  test('shows the analysis and then the duplicates with the best suggested', async () => {
    await page.locator('#review-tab').click();
    await page.locator('#review-progress[data-running="false"]', {hasText: '6 photos analysed'})
        .waitFor();
    const {groups} = await similarity('groups', {kind: 'duplicates'});
    assert.deepEqual(groups[0], {
      uris: [uriOf['scene.jpg'], uriOf['scene-copy.jpg']],
      best: uriOf['scene.jpg'],
      videos: 0,
    });
    assert.ok(!groups.some((g) => g.uris.includes(uriOf['bars.jpg'])), 'blurred is not the same picture');
    await page.locator('#review-position', {hasText: `Group 1 of ${groups.length}`}).waitFor();
    const tiles = page.locator('#review-tiles .review-tile');
    assert.deepEqual(
        await tiles.evaluateAll((nodes) => nodes.map((n) => n.dataset.uri)),
        [uriOf['scene.jpg'], uriOf['scene-copy.jpg']]);
    // The larger of two alike is the one to keep, and it starts ticked.
    const best = page.locator('#review-tiles .review-tile.best');
    assert.equal(await best.getAttribute('data-uri'), uriOf['scene.jpg']);
    assert.equal(await best.getAttribute('aria-pressed'), 'true');
    await page.locator('#review-tiles .review-tile img[src]').first().waitFor();
    await screenshot(page, 'review-duplicates');
    assert.deepEqual(page.errors, []);
  });

  test('puts the rest in the junk bag in one step, and Undo takes it back', async () => {
    const {groups} = await similarity('groups', {kind: 'duplicates'});
    await page.locator('#review-apply', {hasText: 'Put 1 photo in the junk bag'}).click();
    if (groups.length === 1)
      await page.locator('.review-empty', {hasText: 'No groups to review'}).waitFor();
    else
      await page.locator('#review-position', {hasText: `Group 2 of ${groups.length}`}).waitFor();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys, [uriOf['scene-copy.jpg']]);

    await page.locator('#review-undo').click();
    await page.locator('#review-position', {hasText: `Group 1 of ${groups.length}`}).waitFor();
    // An empty bag shows no count at all.
    await page.locator('#bag-badge').waitFor({state: 'hidden'});
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
  });

  test('similar shots of one burst, and keeping them all', async () => {
    await page.locator('.review-mode[data-mode="similar"]').click();
    await page.locator('.review-mode[data-mode="similar"][aria-pressed="true"]').waitFor();
    const groups = (await similarity('groups', {kind: 'similar'})).groups.map((g) => g.uris);
    assert.ok(
        groups.some((g) => g.includes(uriOf['fractal.jpg']) && g.includes(uriOf['fractal-burst.jpg'])),
        JSON.stringify(groups));
    assert.ok(!groups.some((g) => g.includes(uriOf['bars-blurred.jpg'])), 'a day apart is not a burst');
    await page.locator('#review-position', {hasText: `Group 1 of ${groups.length}`}).waitFor();
    await screenshot(page, 'review-similar');
    // Ticking the other one keeps both: nothing goes in the bag.
    for (const tile of await page.locator('#review-tiles .review-tile[aria-pressed="false"]').all())
      await tile.click();
    await page.locator('#review-apply', {hasText: 'Keep all'}).click();
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
  });

  test('blurry photos, lowest score first', async () => {
    await page.locator('.review-mode[data-mode="blurry"]').click();
    await page.locator('#review-position', {hasText: 'Page 1 of 1'}).waitFor();
    const tiles = page.locator('#review-tiles .review-tile');
    assert.equal(await tiles.first().getAttribute('data-uri'), uriOf['bars-blurred.jpg']);
    assert.equal(await tiles.first().getAttribute('aria-pressed'), 'false');
    await screenshot(page, 'review-blurry');
    const count = await tiles.count();
    await page.locator('#review-apply').click();
    await saved(page);
    const bag = (await plugin(page, 'getBag')).keys;
    assert.equal(bag.length, count);
    assert.ok(bag.includes(uriOf['bars-blurred.jpg']));
    assert.ok(!bag.includes(uriOf['scene.jpg']), 'a sharp photo is not blurry');
    assert.deepEqual(page.errors, []);
  });
});
