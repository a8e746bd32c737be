// The "Review similar" screen against the real program: the analysis of a small library
// finds a photo and its smaller copy, a burst and a blurred shot; the person keeps the
// suggested best, puts the rest in the junk bag in one step and takes it back with Undo.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {formatBytes} from '../../web/js/format.js';

import {FIRST_DAY, openApp, plugin, ready, saved, screenshot, useBrowser, useProgramOn} from './support.mjs';

// Minutes after the first photo; bursts lie within the ten minutes of "similar".
const PHOTOS = [
  {name: 'scene.jpg', source: 'testsrc2=s=800x600', minutes: 0},
  {name: 'scene-copy.jpg', from: 'scene.jpg', filter: 'scale=400:300', minutes: 2},
  {name: 'fractal.jpg', source: 'mandelbrot=s=640x480', minutes: 600},
  {name: 'fractal-burst.jpg', from: 'fractal.jpg', filter: 'crop=in_w*0.97:in_h*0.97', minutes: 601},
  {name: 'bars.jpg', source: 'smptehdbars=s=640x360', minutes: 1200},
  {name: 'bars-blurred.jpg', from: 'bars.jpg', filter: 'boxblur=12:4,scale=600:340', minutes: 2400},
];

function writePhotos(folder, photos = PHOTOS) {
  fs.mkdirSync(folder, {recursive: true});
  for (const photo of photos) {
    const file = path.join(folder, photo.name);
    const input = photo.source ? ['-f', 'lavfi', '-i', photo.source] :
                                 ['-i', path.join(folder, photo.from), '-vf', photo.filter];
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...input, '-frames:v', '1', '-q:v', '3', file]);
    const when = FIRST_DAY + photo.minutes * 60;
    fs.utimesSync(file, when, when);
  }
}

// Three groups of copies, oldest first: a burst re-saved at five sizes, one at three, and a pair.
const COPIES = [
  {name: 'fern.jpg', source: 'mandelbrot=s=800x600', minutes: 0},
  ...[700, 600, 500, 400, 320].map((width, i) => ({
    name: `fern-${width}.jpg`, from: 'fern.jpg', filter: `scale=${width}:-2`, minutes: 1 + i,
  })),
  {name: 'chart.jpg', source: 'testsrc=s=800x600', minutes: 600},
  ...[640, 480, 320].map((width, i) => ({
    name: `chart-${width}.jpg`, from: 'chart.jpg', filter: `scale=${width}:-2`, minutes: 601 + i,
  })),
  {name: 'scene.jpg', source: 'testsrc2=s=800x600', minutes: 1200},
  {name: 'scene-copy.jpg', from: 'scene.jpg', filter: 'scale=400:300', minutes: 1202},
];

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
    assert.equal(await best.locator('.review-keep').getAttribute('aria-pressed'), 'true');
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
    for (const keep of await page.locator('#review-tiles .review-keep[aria-pressed="false"]').all())
      await keep.click();
    await page.locator('#review-apply', {hasText: 'Keep all'}).click();
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
  });

  test('blurry photos, lowest score first', async () => {
    await page.locator('.review-mode[data-mode="blurry"]').click();
    await page.locator('#review-position', {hasText: 'Page 1 of 1'}).waitFor();
    const tiles = page.locator('#review-tiles .review-tile');
    assert.equal(await tiles.first().getAttribute('data-uri'), uriOf['bars-blurred.jpg']);
    assert.equal(await tiles.first().locator('.review-keep').getAttribute('aria-pressed'), 'false');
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

describe('comparing the members of a group', {timeout: 240_000}, () => {
  const program = useProgramOn(
      browser, {write: (library) => writePhotos(path.join(library, 'Camera'), COPIES), open: false});
  let page;
  let byName;
  let groups;

  async function openReview(viewport) {
    const opened = await openApp(browser(), program.app.url, viewport);
    await ready(opened);
    await opened.locator('#review-tab').click();
    await opened.locator('#review-progress[data-running="false"]', {hasText: 'analysed'}).waitFor();
    await opened.locator('#review-position', {hasText: 'Group 1 of 3'}).waitFor();
    return opened;
  }

  // Where the element is, and whether all of it lies inside the window.
  async function inView(locator) {
    const box = await locator.boundingBox();
    const {width, height} = locator.page().viewportSize();
    return box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 &&
        box.y + box.height <= height + 0.5;
  }

  const nameOf = (uri) => [...byName.values()].find((item) => item.uri === uri).name;
  const bytesOf = (name) =>
      fs.statSync(path.join(program.root, 'library', 'Camera', name)).size;

  before(async () => {
    page = await openReview({width: 390, height: 844});
    byName = new Map((await plugin(page, 'scan')).items.map((item) => [item.name, item]));
    groups = (await page.evaluate(() => window.Bridge.plugins.Similarity.groups({kind: 'duplicates'})))
                 .groups;
    assert.deepEqual(groups.map((g) => g.uris.length), [6, 4, 2], JSON.stringify(groups));
  });

  for (const viewport of [
         {width: 320, height: 568},
         {width: 390, height: 844},
         {width: 844, height: 390},
         {width: 1280, height: 800},
       ]) {
    test(`a pair and its buttons fit at ${viewport.width}x${viewport.height}`, async () => {
      const small = await openReview(viewport);
      try {
        await small.locator('#review-skip').click();
        await small.locator('#review-skip').click();
        await small.locator('#review-position', {hasText: 'Group 3 of 3'}).waitFor();
        const tiles = small.locator('#review-tiles .review-tile');
        await small.locator('#review-tiles .review-tile img[src]').nth(1).waitFor();
        // The sizes come from the Library plugin: the copy's, not a guess.
        const copy = tiles.nth(1);
        await copy.locator('.review-facts', {hasText: formatBytes(bytesOf('scene-copy.jpg'))})
            .waitFor();
        await tiles.locator('img').evaluateAll((images) => Promise.all(images.map((i) => i.decode())));
        await screenshot(small, `review-pair-${viewport.width}x${viewport.height}`);
        assert.equal(await tiles.count(), 2);
        for (const tile of await tiles.all()) assert.ok(await inView(tile), 'a tile is cut off');
        assert.ok(await inView(small.locator('#review-apply')), 'the button is cut off');
        // Side by side, not one under the other.
        const [a, b] = [await tiles.nth(0).boundingBox(), await tiles.nth(1).boundingBox()];
        assert.equal(Math.round(a.y), Math.round(b.y));
        assert.deepEqual(small.errors, []);
      } finally {
        await small.context().close();
      }
    });
  }

  test('each member says its size, pixels and date, and the pair what it frees', async () => {
    const facts = await page.locator('#review-tiles .review-tile')
                      .evaluateAll((tiles) => tiles.map((tile) => ({
                                     uri: tile.dataset.uri,
                                     facts: tile.querySelector('.review-facts').textContent,
                                     date: tile.querySelector('.review-date').textContent,
                                     folder: tile.querySelector('.review-folder').hidden ?
                                         null :
                                         tile.querySelector('.review-folder').textContent,
                                   })));
    const names = ['fern.jpg', 'fern-700.jpg', 'fern-600.jpg', 'fern-500.jpg', 'fern-400.jpg',
                   'fern-320.jpg'];
    assert.deepEqual(facts.map((f) => f.uri), names.map((name) => byName.get(name).uri));
    for (const [i, name] of names.entries()) {
      const item = byName.get(name);
      assert.equal(facts[i].facts.replaceAll('\u00a0', ' '),
                   `${formatBytes(bytesOf(name))} · ${item.width} × ${item.height}`, name);
      assert.notEqual(facts[i].date, 'Unknown date');
      // The set lies in the library's Camera folder, as the Library answer says.
      assert.equal(facts[i].folder, 'Camera', name);
    }
    const freed = names.slice(1).reduce((sum, name) => sum + bytesOf(name), 0);
    assert.equal(await page.locator('#review-frees').textContent(), `frees ${formatBytes(freed)}`);
  });

  test('a folder in the Library answer shows on its tile', async () => {
    const scripted = await openApp(browser(), program.app.url, {width: 390, height: 844});
    try {
      await scripted.route('**/bridge/Library/resources', async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        for (const item of body.data.items) item.folder = 'Camera/2023';
        await route.fulfill({response, json: body});
      });
      await ready(scripted);
      await scripted.locator('#review-tab').click();
      await scripted.locator('#review-tiles .review-folder', {hasText: 'Camera/2023'}).first()
          .waitFor();
      assert.equal(await scripted.locator('#review-tiles .review-folder:not([hidden])').count(), 6);
    } finally {
      await scripted.context().close();
    }
  });

  test('the heading stays in view, and Skip opens the next group at its top', async () => {
    // Short enough for six photos to scroll the heading's place away.
    await page.setViewportSize({width: 390, height: 640});
    const screen = page.locator('#screen-review');
    await screen.evaluate((node) => {
      node.scrollTop = node.scrollHeight;
    });
    assert.ok(await screen.evaluate((node) => {
      const head = node.querySelector('.review-head');
      return node.scrollTop > head.offsetTop + head.offsetHeight;
    }), 'six photos should scroll past where the heading was');
    assert.ok(await inView(page.locator('#review-position')), 'the heading scrolled away');
    assert.ok(await inView(page.locator('#review-frees')));
    await screenshot(page, 'review-scrolled');
    await page.locator('#review-skip').click();
    await page.locator('#review-position', {hasText: 'Group 2 of 3'}).waitFor();
    assert.equal(await screen.evaluate((node) => node.scrollTop), 0);
    assert.ok(await inView(page.locator('#review-tiles .review-tile').first()));
    assert.ok(await inView(page.locator('#review-title')));
    await page.setViewportSize({width: 390, height: 844});
  });

  test('a member zooms to its full file, pans, and Escape returns', async () => {
    const look = page.locator('#review-tiles .review-look').first();
    const uri = await page.locator('#review-tiles .review-tile').first().getAttribute('data-uri');
    const item = [...byName.values()].find((scanned) => scanned.uri === uri);
    await look.focus();
    await page.keyboard.press('Enter');
    const zoom = page.locator('#review-zoom');
    await zoom.waitFor();
    await zoom.locator('img[data-full="true"]').waitFor();
    assert.equal(await zoom.locator('img').evaluate((image) => image.naturalWidth), item.width);
    await zoom.locator('#review-zoom-actual').click();
    const stage = zoom.locator('.review-zoom-stage');
    // Pixel for pixel an 800-pixel photo is wider than a phone: it pans.
    assert.ok(await stage.evaluate((node) => node.scrollWidth > node.clientWidth));
    await screenshot(page, 'review-zoom');
    await page.keyboard.press('Escape');
    await zoom.waitFor({state: 'hidden'});
    assert.ok(await look.evaluate((node) => node === document.activeElement), 'focus is back');
    await look.click();
    await zoom.waitFor();
    await zoom.locator('#review-zoom-close').click();
    await zoom.waitFor({state: 'hidden'});
  });

  test('keeping the best of every group is one confirmed step and one undo', async () => {
    const going = groups.flatMap((g) => g.uris.filter((uri) => uri !== g.best));
    const bytes = [...byName.values()]
                      .filter((item) => going.includes(item.uri))
                      .reduce((sum, item) => sum + bytesOf(item.name), 0);
    const confirm = page.locator('#review-confirm');
    // Cancelled, nothing moves.
    await page.locator('#review-keep-best').click();
    await confirm.waitFor();
    await confirm.locator('button[value="cancel"]').click();
    await confirm.waitFor({state: 'hidden'});
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);

    await page.locator('#review-keep-best').click();
    await confirm.waitFor();
    assert.equal(await confirm.locator('.review-confirm-text').textContent(),
                 `${going.length} photos from 3 groups go to the junk bag, freeing ` +
                     `${formatBytes(bytes)}. The suggested best of each group stays.`);
    assert.deepEqual(await confirm.locator('li').allTextContents(), [
      `5 photos, ${formatBytes(going.slice(0, 5).reduce((sum, uri) => sum + bytesOf(nameOf(uri)), 0))}; keeps fern.jpg`,
      `3 photos, ${formatBytes(going.slice(5, 8).reduce((sum, uri) => sum + bytesOf(nameOf(uri)), 0))}; keeps chart.jpg`,
      `1 photo, ${formatBytes(bytesOf('scene-copy.jpg'))}; keeps scene.jpg`,
    ]);
    await screenshot(page, 'review-keep-best');
    await confirm.locator('#review-confirm-apply').click();
    await page.locator('.review-empty', {hasText: 'No groups to review'}).waitFor();
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys.sort(), going.sort());

    await page.locator('#review-undo').click();
    await page.locator('#review-position', {hasText: 'Group 1 of 3'}).waitFor();
    await saved(page);
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
    assert.deepEqual(page.errors, []);
  });
});
