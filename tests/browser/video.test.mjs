// Videos on the sorting screen: a swipe works from anywhere on the card, before and while the
// video plays; the arrow keys sort rather than seek; a tap or the space bar plays and pauses;
// a video that cannot be played says why and is sorted like any other item.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';

import {namesOf, writeFiles} from './media.mjs';
import {plugin, saved, screenshot, useBrowser, useProgramOn} from './support.mjs';

const LONG = 'testsrc2=s=320x240:d=30:r=10';
const FILES = [
  {file: 'Camera/VID_0001.mp4', source: LONG, video: true},
  {file: 'Camera/VID_0002.mp4', source: LONG, video: true},
  {file: 'Camera/VID_0003.mp4', source: LONG, video: true},
  {file: 'Camera/VID_0004.mp4', source: LONG, video: true},
  // HEVC in a QuickTime file, as phones record: Chromium without a hardware decoder has none,
  // so it plays only through the Playback plugin's encode.
  {file: 'Camera/IMG_0005.MOV', source: 'testsrc2=s=320x240:d=2:r=10', video: true,
   codec: ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hvc1']},
  {file: 'Camera/IMG_0006.jpg', source: 'mandelbrot=s=640x480'},
];

const browser = useBrowser();

// The card being sorted; one that was just swiped away keeps its depth while it flies out.
const CURRENT = '.card:not(.leaving)[data-depth="0"]';
const card = (page) => page.locator(CURRENT);

async function showing(page, name) {
  await page.locator('#meta .meta-name', {hasText: name}).waitFor();
  await page.locator(`${CURRENT}.loaded`).waitFor();
}

// From the centre of `element` (or of the card) to dx across.
async function dragFrom(page, element, dx) {
  const box = await element.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + 6, {steps: 8});
  await page.mouse.up();
}

async function playing(page) {
  await page.locator(`${CURRENT}[data-video="playing"]`).waitFor();
}

describe('videos while sorting', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: (library) => writeFiles(library, FILES)});
  let page;
  let items;

  before(async () => {
    ({page} = program);
    items = (await plugin(page, 'scan')).items;
  });

  test('a drag that starts on the play button sorts the video', async () => {
    await showing(page, 'VID_0001.mp4');
    await dragFrom(page, card(page).locator('.play'), -260);
    await showing(page, 'VID_0002.mp4');
    assert.equal(
        await page.locator('.card[data-video="playing"]').count(), 0, 'the drag played nothing');
  });

  test('a tap and the space bar play and pause; a drag on the playing video sorts it',
       async () => {
         await card(page).locator('.play').click();
         await playing(page);
         await page.keyboard.press(' ');
         await page.locator(`${CURRENT}[data-video="paused"]`).waitFor();
         await page.keyboard.press(' ');
         await playing(page);
         await card(page).locator('video').click();
         await page.locator(`${CURRENT}[data-video="paused"]`).waitFor();
         await card(page).locator('video').click();
         await playing(page);
         await screenshot(page, 'video-playing');
         await dragFrom(page, card(page).locator('video'), 260);
         await showing(page, 'VID_0003.mp4');
       });

  test('the arrow keys sort a playing video, whatever has the focus', async () => {
    await card(page).locator('.play').click();
    await playing(page);
    await card(page).locator('.player-toggle').focus();
    await page.keyboard.press('ArrowLeft');
    await showing(page, 'VID_0004.mp4');
    await card(page).locator('.play').click();
    await playing(page);
    await page.keyboard.press('ArrowRight');
    await showing(page, 'IMG_0005.MOV');
  });

  test('an unplayable video says the file is damaged, and is sorted all the same', async () => {
    // What the Playback plugin answers for a video FFmpeg cannot read either; this browser
    // plays H.264, so the file is at fault.
    await page.route('**/bridge/Playback/playable',
                     (route) => route.fulfill({json: {data: {path: ''}}}));
    await card(page).locator('.play').click();
    await page.locator(`${CURRENT}[data-video="unplayable"]`).waitFor();
    await card(page).locator('.notice', {hasText: 'This file is damaged'}).waitFor();
    await screenshot(page, 'video-unplayable');
    await dragFrom(page, card(page), -260);
    await showing(page, 'IMG_0006.jpg');
    await saved(page);
    assert.deepEqual(
        namesOf(items, (await plugin(page, 'getBag')).keys),
        ['IMG_0005.MOV', 'VID_0001.mp4', 'VID_0003.mp4']);
    assert.deepEqual(
        namesOf(items, (await plugin(page, 'getKept')).keys), ['VID_0002.mp4', 'VID_0004.mp4']);
    assert.deepEqual(page.errors, []);
    await page.unroute('**/bridge/Playback/playable');
  });
});
