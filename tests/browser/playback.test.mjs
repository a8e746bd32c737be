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

// A long clip first in the library, so that nothing has made it by the time it is played: the
// app starts its conversion as the page opens, and the card plays the growing file.
function writeLongClip(library) {
  const camera = path.join(library, 'Camera');
  fs.mkdirSync(camera, {recursive: true});
  const clip = path.join(camera, 'VID_0001.AVI');
  // MPEG-4 Part 2 is quick to make here and slow enough to convert to H.264 there.
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:d=40:r=30', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=40', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'libmp3lame',
    '-threads', '4', clip,
  ]);
  fs.utimesSync(clip, FIRST_DAY, FIRST_DAY);
}

describe('playing a video while it is converted', {timeout: 240_000}, () => {
  const program = useProgramOn(browser, {write: writeLongClip});
  let page;

  before(() => {
    ({page} = program);
  });

  async function rendition() {
    return page.evaluate(async () => {
      const {MAX_HEIGHT} = await import('/js/playback.js');
      const {items} = await window.Bridge.plugins.DedoDurur.scan({});
      const uri = items.find((item) => item.type === 'video').uri;
      return window.Bridge.plugins.Playback.progress(
          {uri, maxHeight: MAX_HEIGHT, progressive: true});
    });
  }

  test('starts playing, muted, before the conversion is done', {timeout: 120_000}, async () => {
    assert.equal(await currentName(page), 'VID_0001.AVI');
    await page.click('.card[data-depth="0"] .play');
    const video = page.locator('.card[data-depth="0"] video');
    await video.waitFor();
    await page.waitForFunction(() => {
      const element = document.querySelector('.card[data-depth="0"] video');
      if (element?.error) throw new Error(`the video failed: ${element.error.code}`);
      return element && element.currentTime > 0.5 && !element.paused;
    });
    const playing = await rendition();
    assert.equal(playing.state, 'working', JSON.stringify(playing));
    assert.ok(playing.fraction < 1 && playing.written > 0, JSON.stringify(playing));
    // The growing file, through a MediaSource: no address of a whole rendition yet.
    assert.match(await video.getAttribute('src'), /^blob:/);
    assert.equal(await video.evaluate((element) => element.muted), true);
    // Seeking goes no further than what is converted.
    const seekable = await video.evaluate((element) => {
      element.currentTime = 39;
      return element.seekable.end(element.seekable.length - 1);
    });
    assert.ok(seekable < 39, `seekable to ${seekable}`);
    await screenshot(page, 'playback-growing');

    const mute = page.locator('.card[data-depth="0"] .player-mute');
    assert.equal(await mute.getAttribute('aria-pressed'), 'true');
    assert.equal(await mute.getAttribute('aria-label'), 'Mute');
    // Reached by the keyboard like any button.
    await mute.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(
        () => document.querySelector('.card[data-depth="0"] video')?.muted === false);
    assert.equal(await mute.getAttribute('aria-pressed'), 'false');
    await mute.focus();
    await page.keyboard.press('Enter');
    assert.equal(await mute.getAttribute('aria-pressed'), 'true');
  });

  test('has the whole video once the conversion is done', {timeout: 180_000}, async () => {
    await page.waitForFunction(() => {
      const element = document.querySelector('.card[data-depth="0"] video');
      return element && Number.isFinite(element.duration);
    }, null, {timeout: 170_000});
    const {state} = await rendition();
    assert.equal(state, 'ready');
    const [duration, seekable] = await page.locator('.card[data-depth="0"] video').evaluate(
        (element) => [element.duration, element.seekable.end(element.seekable.length - 1)]);
    assert.ok(Math.abs(duration - 40) <= 0.1, `duration ${duration}`);
    assert.equal(seekable, duration);
    assert.deepEqual(page.errors, []);
  });
});
