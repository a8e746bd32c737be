// Where items come from and in which order they come: every top folder of the library that is
// not a known source's is a source of its own (toggle, count, and the bag's confirmation name
// it), and the order chosen in the settings is the queue's.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {currentName, plugin, ready, saved, screenshot, useBrowser, useProgramOn} from './support.mjs';

// Oldest first; the sizes differ enough to order by (a large noisy picture, small flat ones).
const FILES = [
  {file: 'Camera/IMG_0001.jpg', source: 'testsrc2=s=320x240'},
  {file: 'Download/saved.jpg', source: 'color=c=gray:s=64x48'},
  {file: 'Trips/2024/beach.jpg', source: 'cellauto=s=1600x1200'},
  {file: 'Trips/hill.jpg', source: 'color=c=green:s=64x48'},
  {file: 'Pictures/Edited/edit.jpg', source: 'mandelbrot=s=640x480'},
  {file: 'loose.jpg', source: 'color=c=blue:s=64x48'},
];

const browser = useBrowser();

describe('sources and order', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: (library) => writeFiles(library, FILES)});
  let app;
  let page;

  async function reload(hash = '#sort') {
    await page.goto(new URL(`/${hash}`, app.url).href);
    await page.reload();
    await ready(page);
  }

  const chipCount = (label) =>
      page.locator(`#filters .chip[data-source="${label}/"] .chip-count`).textContent();

  before(() => {
    ({app, page} = program);
  });

  test('each top folder is a source with its own toggle and count', async () => {
    await page.locator('#filters .chip[data-source="Trips/"]').waitFor();
    const sources = await page.locator('#filters .chip .chip-name').allTextContents();
    // A file at the root has no folder to name: it stays where the scan put it.
    assert.deepEqual(sources.sort(), ['Camera', 'Download', 'Pictures', 'Trips']);
    assert.equal(await chipCount('Camera'), '2');
    assert.equal(await chipCount('Trips'), '2');
    assert.equal(await chipCount('Download'), '1');

    await reload('#settings');
    const row = (label) => page.locator(`#settings-labels .check[data-source="${label}/"]`);
    await row('Download').waitFor();
    assert.match(await row('Trips').textContent(), /2 items, 2 left/);
    assert.match(await row('Pictures').textContent(), /1 item, 1 left/);
    await screenshot(page, 'settings-folder-sources');
    await row('Trips').locator('input').uncheck();
    await saved(page);
    await reload();
    await page.locator('#count', {hasText: '4 left to sort of 4 items shown'}).waitFor();
    await plugin(page, 'setSettings', {settings: {}});
    assert.deepEqual(page.errors, []);
  });

  test('the bag\'s confirmation names the folders its items are in', async () => {
    const byName = new Map((await plugin(page, 'scan')).items.map((item) => [item.name, item]));
    await plugin(page, 'setBag', {keys: ['saved.jpg', 'hill.jpg'].map((n) => byName.get(n).uri)});
    await reload('#bag');
    await page.locator('#bag-grid .cell').nth(1).waitFor();
    await page.click('#delete-button');
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    assert.match(await dialog.locator('#confirm-text').textContent(),
                 / from (Download and Trips|Trips and Download) will be moved/);
    await dialog.locator('button[value="cancel"]').click();
    await plugin(page, 'setBag', {keys: []});
  });

  const cases = [
    {order: 'newest', first: ['loose.jpg', 'edit.jpg', 'hill.jpg']},
    {order: 'largest', first: ['beach.jpg', 'edit.jpg', 'IMG_0001.jpg']},
    {order: 'oldest', first: ['IMG_0001.jpg', 'saved.jpg', 'beach.jpg']},
  ];
  for (const c of cases) {
    test(`the order chosen in the settings, ${c.order}, is the queue's`, async () => {
      await reload('#settings');
      await page.locator('#settings-order').selectOption(c.order);
      await saved(page);
      assert.equal((await plugin(page, 'getSettings')).settings.order, c.order);
      await reload();
      const seen = [];
      for (const _ of c.first) {
        await page.locator('#meta .meta-name').waitFor();
        const name = await currentName(page);
        seen.push(name);
        await page.keyboard.press('ArrowRight');
        await page.locator('#meta .meta-name', {hasNotText: name}).waitFor();
      }
      assert.deepEqual(seen, c.first);
      for (const _ of c.first) await page.keyboard.press('Control+z');
      await saved(page);
    });
  }

  test('the largest items are listed with their sizes, to junk or keep from there', async () => {
    await reload('#settings');
    await page.locator('details.largest summary').click();
    const rows = page.locator('#settings-largest .largest-item');
    await rows.nth(FILES.length - 1).waitFor();
    assert.deepEqual((await rows.locator('.largest-name').allTextContents()).slice(0, 2),
                     ['beach.jpg', 'edit.jpg']);
    assert.match(await rows.first().locator('.largest-size').textContent(), /\d+(\.\d)? [kM]B/);
    await rows.first().locator('.largest-junk').click();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    assert.equal(await rows.locator('.largest-name', {hasText: 'beach.jpg'}).count(), 0);
    await screenshot(page, 'settings-largest');
    assert.deepEqual(page.errors, []);
  });

  test('a favourite junked from the largest list is asked about first', async () => {
    const edit = (await plugin(page, 'scan')).items.find((item) => item.name === 'edit.jpg');
    await plugin(page, 'setFavorite', {uris: [edit.uri], value: true});
    await reload('#settings');
    await page.locator('details.largest summary').click();
    const row = page.locator('#settings-largest .largest-item', {hasText: 'edit.jpg'});
    const ask = page.locator('dialog.favorite-dialog');
    await row.locator('.largest-junk').click();
    await ask.locator('button[value="cancel"]').click();
    await ask.waitFor({state: 'detached'});
    assert.equal(await row.count(), 1, 'a favourite not confirmed stays');
    assert.equal(await page.locator('#bag-badge').textContent(), '1');
    await row.locator('.largest-junk').click();
    await ask.locator('button[value="junk"]').click();
    await page.locator('#bag-badge', {hasText: '2'}).waitFor();
    assert.equal(await row.count(), 0);
    assert.deepEqual(page.errors, []);
  });
});
