// Videos Chromium cannot decode itself play in the web app: an HEVC clip, as phones record
// them, is made into H.264 by the Playback plugin while the photo before it is on screen, and
// plays in Debian's Chromium once it comes up.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {FIRST_DAY, currentName, ready, screenshot, useBrowser, useProgramOn} from './support.mjs';

// The photo comes first, so that the app makes the clip while the photo is on screen.
function writeClips(library) {
  const camera = path.join(library, 'Camera');
  fs.mkdirSync(camera, {recursive: true});
  const photo = path.join(camera, 'IMG_0001.jpg');
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=640x480', '-frames:v', '1', photo,
  ]);
  fs.utimesSync(photo, FIRST_DAY, FIRST_DAY);
  const clip = path.join(camera, 'IMG_0002.MOV');
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=320x240:d=2:r=24', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx265', '-preset', 'ultrafast',
    '-x265-params', 'log-level=error', '-tag:v', 'hvc1', '-c:a', 'aac', '-threads', '2', clip,
  ]);
  fs.utimesSync(clip, FIRST_DAY + 86400, FIRST_DAY + 86400);
}

const browser = useBrowser();

// Decoded frames: Chromium reports an error instead for a stream it cannot decode.
async function decoding(page) {
  await page.waitForFunction(() => {
    const element = document.querySelector('.card[data-depth="0"] video');
    if (element?.error) throw new Error(`the video failed: ${element.error.code}`);
    return element && element.readyState >= 2 && element.videoWidth === 320;
  });
}

describe('playing an HEVC video', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: writeClips});
  let page;

  before(() => {
    ({page} = program);
  });

  test('makes the next video while the photo before it is on screen', {timeout: 60_000},
       async () => {
         assert.equal(await currentName(page), 'IMG_0001.jpg');
         // Nothing but the app's prefetch asks for the video: without it, this never ends.
         const state = await page.evaluate(async () => {
           const {MAX_HEIGHT} = await import('/js/playback.js');
           const {items} = await window.Bridge.plugins.DedoDurur.scan({});
           const uri = items.find((item) => item.type === 'video').uri;
           for (;;) {
             const {state} =
                 await window.Bridge.plugins.Playback.progress({uri, maxHeight: MAX_HEIGHT});
             if (state === 'ready' || state === 'failed') return state;
             await new Promise((resolve) => requestAnimationFrame(resolve));
           }
         });
         assert.equal(state, 'ready');
       });

  test('plays as H.264 made by the Playback plugin', async () => {
    await page.keyboard.press('ArrowRight');  // keep the photo
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.MOV'}).waitFor();
    await page.click('.card[data-depth="0"] .play');
    const video = page.locator('.card[data-depth="0"] video');
    await video.waitFor();
    assert.match(
        await video.getAttribute('src'), /^\/files\/.*\/playable\/[0-9a-f]{64}-transcode\.mp4\?cap=[0-9a-f]{64}$/);
    await decoding(page);
    const answer = await page.evaluate(async () => {
      const {items} = await window.Bridge.plugins.DedoDurur.scan({});
      const uri = items.find((item) => item.type === 'video').uri;
      return window.Bridge.plugins.Playback.playable({uri, maxHeight: 1080});
    });
    assert.equal(answer.mode, 'transcode');
    await screenshot(page, 'playback-hevc');
    assert.deepEqual(page.errors, []);
  });

  test('plays when the connections of its first calls are cut', async () => {
    let cut = 0;
    await page.route('**/bridge/Playback/playable', (route) => {
      if (cut < 2) {
        cut += 1;
        return route.abort();
      }
      return route.continue();
    });
    await page.reload();
    await ready(page);
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.MOV'}).waitFor();
    await page.click('.card[data-depth="0"] .play');
    await decoding(page);
    assert.equal(cut, 2);
    await page.unroute('**/bridge/Playback/playable');
  });
});
