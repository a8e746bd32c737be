// A file the program has but cannot picture or play says that it is damaged, on its card, in
// the bag and when played; only a browser that lacks the codec is blamed for a video.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {FIRST_DAY, ready, screenshot, useBrowser, useProgramOn} from './support.mjs';

// Named files of noise, dated before the good video so that they come first.
const BROKEN = ['Camera/IMG_0001.jpg', 'Camera/VID_0002.mp4'];
const GOOD = {
  file: 'Camera/VID_0003.mp4',
  source: 'testsrc2=s=320x240:d=1:r=10',
  video: true
};

function writeLibrary(library) {
  writeFiles(library, [GOOD]);
  BROKEN.forEach((name, day) => {
    const file = path.join(library, name);
    // A real header, then bytes no decoder makes anything of.
    const header = name.endsWith('.jpg') ? Buffer.from([0xff, 0xd8, 0xff, 0xe0]) :
                                           Buffer.from('\0\0\0\x18ftypisom', 'binary');
    fs.writeFileSync(file, Buffer.concat([header, Buffer.alloc(4096, 0x5a)]));
    fs.utimesSync(file, FIRST_DAY - (2 - day) * 86400, FIRST_DAY - (2 - day) * 86400);
  });
}

const CURRENT = '.card:not(.leaving)[data-depth="0"]';
const browser = useBrowser();

describe('damaged files', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});

  test('a damaged photo and video say so on the card, when played and in the bag', async () => {
    const {page} = program;
    await page.locator('#meta .meta-name', {hasText: 'IMG_0001.jpg'}).waitFor();
    const note = page.locator(`${CURRENT} .damaged-note`);
    await note.waitFor();
    assert.equal(await note.textContent(), 'No previewThis file is damaged');
    await screenshot(page, 'damaged-photo');
    await page.keyboard.press('ArrowLeft');

    await page.locator('#meta .meta-name', {hasText: 'VID_0002.mp4'}).waitFor();
    await note.waitFor();
    await page.locator(`${CURRENT} .play`).click();
    await page.locator(`${CURRENT}[data-video="unplayable"]`).waitFor();
    assert.match(await page.locator(`${CURRENT} .notice`).textContent(), /^This file is damaged/);
    await screenshot(page, 'damaged-video');
    await page.keyboard.press('ArrowLeft');

    await page.click('a[href="#bag"][data-route]');
    await page.locator('#bag-grid .cell.damaged').nth(1).waitFor();
    assert.deepEqual(
        await page.locator('#bag-grid .cell .damaged-note').allTextContents(),
        ['No previewThis file is damaged', 'No previewThis file is damaged']);
    assert.deepEqual(page.errors, []);
  });

  test('a browser without the codec is told it cannot play the video', async () => {
    const {page} = program;
    await page.addInitScript(() => {
      HTMLMediaElement.prototype.canPlayType = () => '';
    });
    await page.goto(new URL('/#sort', program.app.url).href);
    await page.reload();
    await ready(page);
    await page.locator('#meta .meta-name', {hasText: 'VID_0003.mp4'}).waitFor();
    await page.locator(`${CURRENT}.loaded`).waitFor();
    assert.equal(await page.locator(`${CURRENT} .damaged-note`).count(), 0);
    // What the Playback plugin answers when the browser cannot play what it would make.
    await page.route(
        '**/bridge/Playback/playable', (route) => route.fulfill({json: {data: {path: ''}}}));
    await page.locator(`${CURRENT} .play`).click();
    await page.locator(`${CURRENT}[data-video="unplayable"]`).waitFor();
    assert.match(
        await page.locator(`${CURRENT} .notice`).textContent(), /^This browser cannot play/);
    assert.deepEqual(page.errors, []);
  });
});
