// The first frame of a video the program must convert, on screen in Debian's Chromium: a 60 s
// 1080p HEVC clip (as phones record them) that nothing has made ahead, first in a fresh library,
// so that its conversion to H.264 starts as the page shows its card. Play is pressed as soon as
// the card is there; the figure is the time from that tap to the first frame the browser
// presents (requestVideoFrameCallback), beside the whole conversion's time and their ratio.
// Where the time goes is split at the program's answer: from the tap to the answer of
// Playback.playable (the program making the first fragment), and from there to the frame (the
// page reading the growing file into a MediaSource and the browser decoding it).
//
//   tests/node20 bench/first_frame.mjs         # the program in build/, 3 runs
//   DEDODURUR_PROGRAM=build-release/dedodurur RUNS=5 tests/node20 bench/first_frame.mjs
//
// Goal: the first frame within 2 s of the tap. A measurement, not a test: it prints figures.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {writeFiles} from '../tests/browser/media.mjs';
// The browser tests' own ways of starting the program and opening the app in Chromium.
import * as support from '../tests/browser/support.mjs';

const RUNS = Number(process.env.RUNS || 3);
// 'cold': the page opens as the program starts, so that its start-up work (the scan, the first
// analysis pass over the library) runs beside the conversion, as on a first start; 'settled':
// the page opens once that work is done, as for a program that has been running.
const SCENARIO = process.env.SCENARIO || 'cold';
if (!['cold', 'settled'].includes(SCENARIO)) throw new Error(`SCENARIO is cold or settled`);
const GOAL_S = 2;
const CONVERSION_TIMEOUT_MS = 600_000;

// Made once and kept between runs, as the C++ benchmarks keep theirs: the same recipe as the
// progressive conversion's clip in playback_bench (testsrc2, 30 fps, stereo AAC, x265 ultrafast).
function hevcClip() {
  const folder = path.join(os.tmpdir(), 'dedodurur-bench-first-frame-v1');
  const file = path.join(folder, 'hevc-1080p-60s.mov');
  const complete = path.join(folder, 'complete');
  if (fs.existsSync(complete)) return file;
  fs.rmSync(folder, {recursive: true, force: true});
  fs.mkdirSync(folder, {recursive: true});
  process.stderr.write(`making ${file} ...\n`);
  const recipe = '-v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 ' +
      '-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -ac 2 -c:a aac -threads 4 ' +
      '-c:v libx265 -preset ultrafast -x265-params log-level=error:pools=4 -tag:v hvc1';
  execFileSync('ffmpeg', [...recipe.split(' '), file]);
  fs.writeFileSync(complete, 'done\n');
  return file;
}

// The clip first (a day older than the rest), two photos after it, as a library goes on past
// the card on screen.
function writeLibrary(library, clip) {
  writeFiles(library, [
    {file: 'Camera/IMG_0002.jpg', source: 'mandelbrot=s=1920x1080'},
    {file: 'Camera/IMG_0003.jpg', source: 'smptehdbars=s=1920x1080'},
  ]);
  const video = path.join(library, 'Camera', 'VID_0001.MOV');
  fs.copyFileSync(clip, video);
  fs.utimesSync(video, support.FIRST_DAY - 86400, support.FIRST_DAY - 86400);
}

// In the page before its own scripts: each moment on the page's clock (performance.now()),
// taken where it happens rather than from here, so that the round trips of the driver do not
// count in. The card's first appearance, the tap on its play button, the video's events and
// its first presented frame.
function watchPage() {
  performance.setResourceTimingBufferSize(100_000);
  const moments = {};
  window.firstFrameMoments = moments;
  const mark = (name, at = performance.now()) => {
    if (!(name in moments)) moments[name] = at;
  };
  document.addEventListener('click', (event) => {
    if (event.target.closest?.('.card[data-depth="0"] .play')) mark('tap');
  }, true);
  // The page's first append to its MediaSource, and when the browser took it in.
  const append = SourceBuffer.prototype.appendBuffer;
  SourceBuffer.prototype.appendBuffer = function(data) {
    if (!('append' in moments)) {
      mark('append');
      moments.appendBytes = data.byteLength;
      this.addEventListener('updateend', () => mark('appended'), {once: true});
    }
    return append.call(this, data);
  };
  const watched = new WeakSet();
  new MutationObserver(() => {
    if (document.querySelector('.card[data-depth="0"].video')) mark('card');
    const video = document.querySelector('.card[data-depth="0"] video');
    if (!video || watched.has(video)) return;
    watched.add(video);
    mark('element');
    for (const name of ['loadedmetadata', 'loadeddata', 'canplay', 'playing']) {
      video.addEventListener(name, () => mark(name), {once: true});
    }
    video.addEventListener('error', () => mark('error'), {once: true});
    video.requestVideoFrameCallback((now, frame) => {
      mark('frame', frame.presentationTime);
      mark('frameCallback', now);
    });
  }).observe(document, {childList: true, subtree: true, attributes: true});
}

// The requests of the page that matter here, on the same clock: the first call for the
// rendition and the first read of the growing file.
function requests() {
  const entries = performance.getEntriesByType('resource');
  const first = (pattern) => {
    const entry = entries.find((candidate) => pattern.test(new URL(candidate.name).pathname));
    return entry ? {start: entry.startTime, end: entry.responseEnd} : null;
  };
  return {
    playable: first(/^\/bridge\/Playback\/playable$/),
    file: first(/^\/files\/.*\.growing\.mp4$/),
  };
}

// Until the plugin says the rendition is whole; the page's clock when it first said so.
async function conversionDone(page) {
  return page.evaluate(async (timeout) => {
    const {MAX_HEIGHT} = await import('/js/playback.js');
    const {items} = await window.Bridge.plugins.DedoDurur.scan({});
    const uri = items.find((item) => item.type === 'video').uri;
    const until = performance.now() + timeout;
    for (;;) {
      const {state, fraction} = await window.Bridge.plugins.Playback.progress(
          {uri, maxHeight: MAX_HEIGHT, progressive: true});
      if (state === 'ready' || state === 'failed') {
        return {state, at: performance.now(), maxHeight: MAX_HEIGHT};
      }
      if (performance.now() > until) return {state: `${state} at ${fraction}`, at: NaN};
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }, CONVERSION_TIMEOUT_MS);
}

// Straight to the bridge, as the page calls it, without a page that would ask for the video.
async function callPlugin(app, plugin, method, options = {}) {
  const token = new URL(app.url).hash.match(/token=([^&]+)/)[1];
  const response = await fetch(new URL(`/bridge/${plugin}/${method}`, app.url), {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'Authorization': `Bearer ${token}`},
    body: JSON.stringify(options),
  });
  if (!response.ok) throw new Error(`${plugin}.${method} answered ${response.status}`);
  return (await response.json()).data;
}

async function settled(app) {
  const until = Date.now() + CONVERSION_TIMEOUT_MS;
  for (;;) {
    const {running, analysed, total} = await callPlugin(app, 'Similarity', 'status');
    if (!running && total > 0 && analysed >= total) return;
    if (Date.now() > until) throw new Error(`the analysis did not end: ${analysed} of ${total}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function oneRun(browser, clip) {
  const root = support.temporaryRoot();
  let app = null;
  let page = null;
  try {
    writeLibrary(path.join(root, 'library'), clip);
    app = await support.startProgram(root, 'granted');
    if (SCENARIO === 'settled') await settled(app);
    page = await support.openApp(browser, 'about:blank');
    await page.addInitScript(watchPage);
    await page.goto(app.url);
    await support.ready(page);
    // The tap, as soon as the card is there.
    await page.click('.card[data-depth="0"] .play');
    await page.waitForFunction(() => {
      const moments = window.firstFrameMoments;
      if ('error' in moments) throw new Error('the video failed');
      return 'frame' in moments;
    }, null, {timeout: CONVERSION_TIMEOUT_MS});
    const done = await conversionDone(page);
    if (done.state !== 'ready') throw new Error(`the conversion ended ${done.state}`);
    const moments = await page.evaluate(() => window.firstFrameMoments);
    const asked = await page.evaluate(requests);
    if (page.errors.length > 0) throw new Error(`the page failed: ${page.errors.join('; ')}`);
    return {moments, asked, done};
  } finally {
    await page?.context().close();
    await app?.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

function median(values) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The figures of one run: when each step ended, from the tap; then the time the program took
// to answer the call for the rendition (the conversion's first fragment), and the page's from
// that answer to the frame; the whole conversion, and the first frame's time over it. Seconds
// unless the unit says otherwise.
function figures({moments, asked, done}) {
  const nothing = {start: NaN, end: NaN};
  const playable = asked.playable ?? nothing;
  const file = asked.file ?? nothing;
  const since = (at) => (at - moments.tap) / 1000;
  const whole = (done.at - playable.start) / 1000;
  return [
    ['first frame, from the tap', since(moments.frame)],
    ['  the card shown, before the tap', -since(moments.card)],
    ['  the call asked, before the tap', -since(playable.start)],
    ['  program answered', since(playable.end)],
    ['  growing file read', since(file.end)],
    ['  first append taken in', since(moments.appended)],
    ['  metadata', since(moments.loadedmetadata)],
    ['  first data', since(moments.loadeddata)],
    ['program: call to answer', (playable.end - playable.start) / 1000],
    ['page: answer to first frame', (moments.frame - playable.end) / 1000],
    ['first append (MB)', moments.appendBytes / (1 << 20)],
    ['first frame, from the card shown', (moments.frame - moments.card) / 1000],
    ['whole conversion', whole],
    ['first frame from the tap / whole (ratio)', since(moments.frame) / whole],
  ];
}

function print(rows) {
  const width = Math.max(...rows[0].map(([name]) => name.length)) + 2;
  const cell = (name, value) => (name.endsWith('(ratio)') ? value.toFixed(3) : value.toFixed(2));
  console.log(`${'measurement (s)'.padEnd(width)}${'median'.padStart(7)}   runs`);
  rows[0].forEach(([name], index) => {
    const values = rows.map((row) => row[index][1]);
    console.log(`${name.padEnd(width)}${cell(name, median(values)).padStart(7)}   ${
        values.map((value) => cell(name, value)).join('  ')}`);
  });
}

const clip = hevcClip();
const browser = await support.launchBrowser();
const rows = [];
try {
  for (let run = 1; run <= RUNS; run++) {
    process.stderr.write(`${SCENARIO}: run ${run} of ${RUNS} ...\n`);
    const result = await oneRun(browser, clip);
    if (run === 1) process.stderr.write(`rendition height ${result.done.maxHeight}\n`);
    rows.push(figures(result));
  }
} finally {
  await browser.close();
}
console.log(`${SCENARIO} start, ${RUNS} runs`);
print(rows);
const frame = median(rows.map((row) => row[0][1]));
console.log(
    `first frame within ${GOAL_S} s of the tap: ${frame <= GOAL_S ? 'ok' : 'MISSED'} ` +
    `(median ${(frame / GOAL_S).toFixed(2)} of the goal)`);
