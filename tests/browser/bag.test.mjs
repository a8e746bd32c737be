// The junk bag: a tile opens its item large (a video plays there), the confirmation names what
// goes and where, and a removal that does not take everything says which items stayed and
// why, keeping them in the bag.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {
  plugin,
  ready,
  saved,
  screenshot,
  useBrowser,
  useProgramOn,
  writeLibrary,
} from './support.mjs';

const browser = useBrowser();

describe('the junk bag', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});
  let root;
  let app;
  let page;
  let byName;

  const camera = (name) => path.join(root, 'library', 'Camera', name);
  const bagNames = async () => (await page.locator('#bag-grid .cell .cell-name').allTextContents()).sort();

  async function openBag(names) {
    await plugin(page, 'setBag', {keys: names.map((name) => byName.get(name).uri)});
    await page.goto(new URL('/#bag', app.url).href);
    await page.reload();
    await ready(page);
    await page.locator('#bag-grid .cell').nth(names.length - 1).waitFor();
  }

  async function confirmDelete() {
    await page.click('#delete-button');
    await page.locator('#confirm-dialog').waitFor();
    await page.click('#confirm-dialog button[value="delete"]');
  }

  before(async () => {
    ({root, app, page} = program);
    byName = new Map((await plugin(page, 'scan')).items.map((item) => [item.name, item]));
  });

  test('a tap opens the item large, plays a video there, and can take it out', async () => {
    await openBag(['IMG_0001.jpg', 'IMG_0003.jpg', 'VID_0006.mp4']);
    const viewer = page.locator('#viewer-dialog');
    await page.locator('#bag-grid .cell', {hasText: 'IMG_0001.jpg'}).locator('.cell-open').click();
    await viewer.locator('#viewer-name', {hasText: 'IMG_0001.jpg'}).waitFor();
    await viewer.locator('.viewer-media.loaded img.photo[src^="/files/"]').waitFor();
    await screenshot(page, 'bag-viewer');
    await viewer.locator('button[value="close"]').click();
    await viewer.waitFor({state: 'hidden'});

    await page.locator('#bag-grid .cell', {hasText: 'VID_0006.mp4'}).locator('.cell-open').click();
    await viewer.locator('.viewer-media[data-video="playing"], .viewer-media[data-video="ended"]')
        .waitFor();
    await viewer.locator('#viewer-take-out').click();
    await viewer.waitFor({state: 'hidden'});
    await page.locator('#bag-badge', {hasText: '2'}).waitFor();
    assert.deepEqual(await bagNames(), ['IMG_0001.jpg', 'IMG_0003.jpg']);
    assert.equal(
        await viewer.locator('video').count(), 0, 'closing the viewer stops and drops the video');
  });

  test('the confirmation names what goes and where', async () => {
    await page.click('#delete-button');
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    assert.deepEqual(
        await dialog.locator('#confirm-list li').allTextContents(), ['IMG_0001.jpg', 'IMG_0003.jpg']);
    assert.match(await dialog.locator('#confirm-text').textContent(),
                 /2 items, 2 files, .+ from Camera will be moved to the desktop trash/);
    await dialog.locator('button[value="cancel"]').click();
    await dialog.waitFor({state: 'hidden'});
    assert.ok(fs.existsSync(camera('IMG_0001.jpg')));
  });

  test('a trash that refuses: the items are named and stay, and go once it takes them', async () => {
    // A file where the trash folder should be: no move can succeed, whoever runs the test.
    const trash = path.dirname(app.trash);
    fs.rmSync(trash, {recursive: true, force: true});
    fs.writeFileSync(trash, '');
    try {
      await confirmDelete();
      const error = page.locator('#bag-error');
      await error.waitFor();
      const text = await error.textContent();
      assert.match(text, /2 items were not moved to the trash and stay in the junk bag/);
      assert.match(text, /IMG_0001\.jpg and IMG_0003\.jpg/);
      assert.match(text, /desktop trash did not take them/);
      assert.equal(await page.locator('#bag-notice').isVisible(), false);
      assert.equal(new URL(page.url()).hash, '#bag', 'the bag stays on the screen');
      assert.equal(await page.locator('#bag-badge').textContent(), '2');
      assert.deepEqual(await bagNames(), ['IMG_0001.jpg', 'IMG_0003.jpg']);
      assert.ok(fs.existsSync(camera('IMG_0001.jpg')) && fs.existsSync(camera('IMG_0003.jpg')));
      await screenshot(page, 'bag-delete-refused');
    } finally {
      fs.rmSync(trash, {force: true});
    }
    await confirmDelete();
    await page.locator('#stats-notice', {hasText: 'Moved 2 items'}).waitFor();
    assert.match(await page.locator('#stats-notice').textContent(),
                 /space comes back when the trash is emptied/);
    await page.locator('#stat-removed-files', {hasText: '2'}).waitFor();
    assert.equal((await plugin(page, 'getStats')).removedFiles, 2);
    await screenshot(page, 'stats-after-delete');
  });

  test('an item deleted elsewhere: each item is moved, or named with the reason', async () => {
    const names = ['IMG_0002.jpg', 'IMG_0004.jpg', 'IMG_0005.jpg'];
    // Deleted the instant before the person confirms, before the page could hear of it: the
    // page that follows the folder is library_events.test.mjs's.
    await page.route('**/events', (route) => route.abort());
    await openBag(names);
    fs.rmSync(camera('IMG_0004.jpg'));
    await confirmDelete();
    await page.locator('#bag-error:not([hidden]), #stats-notice:not([hidden])').first().waitFor();
    await saved(page);
    const error = (await page.locator('#bag-error').isVisible()) ?
        await page.locator('#bag-error').textContent() :
        '';
    const notice = (await page.locator('#bag-notice').isVisible()) ?
        await page.locator('#bag-notice').textContent() :
        (await page.locator('#stats-notice').textContent());
    const bag = new Set((await plugin(page, 'getBag')).keys);
    const trashed = fs.readdirSync(app.trash);
    for (const name of names) {
      const inBag = bag.has(byName.get(name).uri);
      if (trashed.includes(name)) {
        assert.ok(!inBag, `${name} was moved and left the bag`);
      } else if (inBag) {
        assert.ok(error.includes(name), `${name} stayed and is named as staying: ${error}`);
      } else {
        assert.equal(name, 'IMG_0004.jpg');
        assert.match(notice, /IMG_0004\.jpg\): deleted elsewhere/);
      }
    }
    if (error) {
      assert.equal(new URL(page.url()).hash, '#bag');
      assert.doesNotMatch(notice, /Moved 0/);
    }
    assert.deepEqual(page.errors, []);
    await page.unroute('**/events');
  });
});
