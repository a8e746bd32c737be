// The open page following the photo folder: what is deleted, copied in or taken from the junk bag
// outside the app shows up on the page without a reload, where the person is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {
  currentName,
  FIRST_DAY,
  saved,
  screenshot,
  useBrowser,
  useProgramOn,
  writeLibrary,
} from './support.mjs';

const browser = useBrowser();
// How long a change in the folder may take to show: the page is told, not asking.
const SHOWN_WITHIN_MS = 2000;

describe('the page following the photo folder', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});
  let page;

  const camera = (name) => path.join(program.root, 'library', 'Camera', name);
  const count = () => page.locator('#count').textContent();

  before(async () => {
    ({page} = program);
    await page.locator('html[data-library-events="open"]').waitFor({state: 'attached'});
  });

  test('a photo deleted outside leaves the card stack, with a notice', async () => {
    assert.equal(await currentName(page), 'IMG_0001.jpg');
    const before = await count();
    fs.rmSync(camera('IMG_0001.jpg'));
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.jpg'})
        .waitFor({timeout: SHOWN_WITHIN_MS});
    await page.locator('#sort-notice', {hasText: 'This photo was deleted outside DedoDurur'})
        .waitFor({timeout: SHOWN_WITHIN_MS});
    assert.notEqual(await count(), before);
    assert.equal(await page.locator('.card:not(.leaving)', {hasText: 'IMG_0001.jpg'}).count(), 0);
    await screenshot(page, 'deleted-outside');
  });

  test('a photo copied in joins the count', async () => {
    assert.match(await count(), /^5 left to sort of 5 items shown/);
    const copy = camera('IMG_0007.jpg');
    fs.copyFileSync(camera('IMG_0003.jpg'), copy);
    const later = FIRST_DAY + 10 * 86400;
    fs.utimesSync(copy, later, later);
    await page.locator('#count', {hasText: /^6 left to sort of 6 items shown/})
        .waitFor({timeout: SHOWN_WITHIN_MS});
    assert.equal(await currentName(page), 'IMG_0002.jpg', 'the person stays where they were');
  });

  test('a bagged photo deleted outside leaves the bag, with a notice', async () => {
    await page.keyboard.press('ArrowLeft');  // IMG_0002.jpg into the bag
    await saved(page);
    await page.click('#bag-tab');
    const cell = page.locator('#bag-grid .cell', {hasText: 'IMG_0002.jpg'});
    await cell.waitFor();
    fs.rmSync(camera('IMG_0002.jpg'));
    await cell.waitFor({state: 'detached', timeout: SHOWN_WITHIN_MS});
    await page.locator('#bag-notice', {hasText: 'deleted outside DedoDurur (IMG_0002.jpg)'})
        .waitFor({timeout: SHOWN_WITHIN_MS});
    await saved(page);
    const stored = await page.evaluate(() => window.Bridge.plugins.DedoDurur.getBag({}));
    assert.deepEqual(stored.keys, []);
    assert.deepEqual(page.errors, []);
  });
});
