// The program and the page on a large library, as a phone-sized browser meets them: the first
// indexing, the first photo on screen, the page's memory, 30 key swipes, a reload, and the
// program's resident size. Everything starts fresh (catalog, preferences, caches in a temporary
// folder), so the indexing is a first one. A measurement, not a test: it prints figures.
//
//   build/bench/make_library /work/bigdata/lib1m 1000000      # once
//   node bench/large_library.mjs --program build/dedodurur --library /work/bigdata/lib1m
//
// The page may show an indexing screen before its first card: "first photo" is the first photo
// card on screen whenever it comes, and the indexing is done once the program's own count of
// the library's files (Library.counts's total) reaches the files in the folder.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {parseArgs} from 'node:util';

const {values: options} = parseArgs({
  options: {
    program: {type: 'string', default: 'build/dedodurur'},
    library: {type: 'string'},
    swipes: {type: 'string', default: '30'},
    'keep-root': {type: 'boolean', default: false},
  },
});
if (!options.library) {
  throw new Error('usage: node bench/large_library.mjs --program PROGRAM --library DIR');
}
const PROGRAM = path.resolve(options.program);
const LIBRARY = path.resolve(options.library);
const SWIPES = Number(options.swipes);
const VIEWPORT = {
  width: 390,
  height: 844
};
// Generous: a million files' first indexing takes minutes on its own.
const START_TIMEOUT_MS = 30 * 60_000;
const PAGE_TIMEOUT_MS = 30 * 60_000;
const SWIPE_TIMEOUT_MS = 60_000;
const MEDIA = /\.(jpe?g|png|heic|heif|gif|webp|tiff?|dng|mov|mp4|m4v|3gp|avi|mkv|webm)$/i;

// The browser tests' own ways of opening the app in Debian's Chromium, for this program.
process.env.DEDODURUR_PROGRAM = PROGRAM;
const support = await import('../tests/browser/support.mjs');

function countMedia(folder) {
  let count = 0;
  for (const entry of fs.readdirSync(folder, {withFileTypes: true, recursive: true})) {
    if (entry.isFile() && MEDIA.test(entry.name)) count += 1;
  }
  return count;
}

const TICKS_PER_SECOND = 100;  // USER_HZ, what /proc/PID/stat counts in on Linux

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The fields after the command's name, which may hold spaces and parentheses.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;  // utime + stime
}

function memoryMB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  return {peak: field('VmHWM'), resident: field('VmRSS')};
}

// The program with its own folders under `root`, as the browser tests start it, with the time
// from the start to its first line (it listens then).
async function startProgram(root) {
  const environment =
      Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('XDG_')));
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_RUNTIME_DIR']) {
    environment[name] = path.join(root, name);
    fs.mkdirSync(environment[name], {recursive: true, mode: 0o700});
  }
  const readyFile = path.join(root, 'ready.json');
  const started = performance.now();
  const child = spawn(
      PROGRAM,
      [
        '--library', LIBRARY, '--container', path.join(root, 'container'), '--access', 'granted',
        '--port', '0', '--ready-file', readyFile, '--no-browser'
      ],
      {env: environment, stdio: ['ignore', 'pipe', 'pipe']});
  let standardError = '';
  child.stderr.on('data', (chunk) => {
    standardError += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const firstLine = await Promise.race([
    new Promise((resolve) => createInterface({input: child.stdout}).once('line', resolve)),
    exited.then(() => null),
    new Promise((resolve) => setTimeout(() => resolve(null), START_TIMEOUT_MS).unref()),
  ]);
  if (firstLine === null) {
    child.kill('SIGKILL');
    throw new Error(`the program did not start: ${standardError}`);
  }
  const servedS = (performance.now() - started) / 1000;
  const ready = JSON.parse(fs.readFileSync(readyFile, 'utf8'));
  return {
    pid: child.pid,
    url: ready.url,
    started,
    servedS,
    standardError: () => standardError,
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      if (code !== 0) throw new Error(`the program failed at exit (${code}): ${standardError}`);
    },
  };
}

async function callPlugin(app, plugin, method, body = {}) {
  const token = new URL(app.url).hash.match(/token=([^&]+)/)[1];
  const response = await fetch(new URL(`/bridge/${plugin}/${method}`, app.url), {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'Authorization': `Bearer ${token}`},
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${plugin}.${method} answered ${response.status}`);
  return (await response.json()).data;
}

// Seconds from the start until the program has read every file of the folder (its counts no
// longer report an indexing under way and hold them all), with the CPU time it spent by then;
// polled beside the page's own work, so it is known within 250 ms.
async function indexingDone(app, expected) {
  for (;;) {
    // A build from before the paged calls is measured too: its analysis count tells instead.
    const {total, indexing} = await callPlugin(app, 'Library', 'counts').catch(
        () => callPlugin(app, 'Similarity', 'status'));
    if (!indexing && total >= expected) {
      return {
        seconds: (performance.now() - app.started) / 1000,
        cpu: cpuSeconds(app.pid),
        memory: memoryMB(app.pid),
        total,
      };
    }
    if (performance.now() - app.started > START_TIMEOUT_MS) {
      throw new Error(`the indexing did not end: ${total} of ${expected}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// In the page before its own scripts: the moment (on the machine's clock, in ms since 1970) the
// first photo card's picture is decoded and on screen. Checked on every frame, as a person
// would see it: the card on top, its image loaded and decoded, shown and inside the viewport.
function watchFirstPhoto() {
  const visible = (image) => {
    if (!image.complete || image.naturalWidth === 0) return false;
    if (!image.checkVisibility({checkOpacity: true, checkVisibilityCSS: true})) return false;
    const box = image.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && box.bottom > 0 && box.right > 0 &&
        box.top < innerHeight && box.left < innerWidth;
  };
  window.dedodururPhotoOnScreen = (notUri) => new Promise((resolve) => {
    const check = () => {
      const card = document.querySelector('.card:not(.leaving)[data-depth="0"]');
      const image = card?.querySelector('img.photo');
      if (card && card.dataset.uri !== notUri && image && visible(image)) {
        image.decode().then(() => {
          if (!visible(image)) return requestAnimationFrame(check);
          resolve({at: performance.timeOrigin + performance.now(), uri: card.dataset.uri});
        }, () => requestAnimationFrame(check));
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  window.dedodururFirstPhoto = window.dedodururPhotoOnScreen(null);
}

// From `from` (ms since 1970) to the first photo of the page now loading. A page that goes to
// another address of its own on the way (an access or indexing screen) is followed: the watcher
// starts again in the new document, and the time still counts from `from`.
async function firstPhotoSeconds(page, from) {
  for (;;) {
    try {
      const photo = await page.evaluate(() => window.dedodururFirstPhoto);
      if (photo) return {seconds: (photo.at - from) / 1000, uri: photo.uri};
    } catch (error) {
      if (!/context was destroyed|navigat/i.test(error.message)) throw error;
    }
    await page.waitForLoadState('domcontentloaded');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function heapMB(page) {
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  const {usedSize} = await session.send('Runtime.getHeapUsage');
  await session.detach();
  return usedSize / (1 << 20);
}

// Each key as the sort screen takes it, then the next card's picture on screen. The time limit
// is kept here rather than in the page: a page whose main thread is busy neither takes the key
// nor runs its own timers.
async function swipes(page, firstUri) {
  let uri = firstUri;
  const times = [];
  for (let i = 0; i < SWIPES; i++) {
    const started = Date.now();
    const swiped = (async () => {
      await page.keyboard.press(i % 2 === 0 ? 'ArrowLeft' : 'ArrowRight');
      return page.evaluate((notUri) => window.dedodururPhotoOnScreen(notUri), uri);
    })();
    swiped.catch(() => {});
    let timer;
    const next = await Promise.race([
      swiped,
      new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), SWIPE_TIMEOUT_MS);
      }),
    ]);
    clearTimeout(timer);
    if (!next) {
      throw new Error(`swipe ${i + 1} did not show the next card within ${
          SWIPE_TIMEOUT_MS /
          1000} s (the ones before: ${times.map((t) => t.toFixed(0)).join(' ')} ms)`);
    }
    times.push(next.at - started);
    // Slow swipes on a large library take minutes together: show that they go on.
    process.stderr.write(`  swipe ${i + 1}: ${times.at(-1).toFixed(0)} ms\r`);
    uri = next.uri;
  }
  return times;
}

// What the swipe's measurement costs by itself: a key the sort screen ignores, then the card
// already on top seen on screen (the frames the watcher waits for, the round trips to the
// browser). A swipe's own cost is what it takes beyond this.
async function observationFloor(page) {
  const times = [];
  for (let i = 0; i < SWIPES; i++) {
    const started = Date.now();
    await page.keyboard.press('Shift');
    const seen = await page.evaluate(() => window.dedodururPhotoOnScreen(null));
    times.push(seen.at - started);
  }
  return times;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// A page error that the first photo does not follow within this long fails the run, rather than
// waiting out PAGE_TIMEOUT_MS in front of a page that will never show one.
const ERROR_GRACE_MS = 30_000;

function failedPage(page) {
  return new Promise((resolve, reject) => {
    page.once('pageerror', (error) => {
      setTimeout(() => reject(new Error(`the page failed: ${error.message}`)), ERROR_GRACE_MS)
          .unref();
    });
  });
}

const expected = countMedia(LIBRARY);
const root = support.temporaryRoot();
const browser = await support.launchBrowser();
// The figures in the order they are printed; each is printed on stderr as soon as it is known
// too, and a run that fails prints those it has.
const rows = {
  library: `library: ${expected} files (${path.basename(LIBRARY)}), viewport ${VIEWPORT.width}x${
      VIEWPORT.height}, ${os.cpus().length} cores`,
  indexing: null,
  first: null,
  heap: null,
  swipes: null,
  floor: null,
  reload: null,
  memory: null,
};
function note(name, line) {
  rows[name] = line;
  process.stderr.write(`  ${line}\n`);
}
let app = null;
let context = null;
let failure = null;
let indexed = null;
try {
  process.stderr.write(`${expected} files in ${LIBRARY}; starting ${PROGRAM} ...\n`);
  app = await startProgram(root);
  process.stderr.write(`  served after ${app.servedS.toFixed(2)} s\n`);
  const indexing = indexingDone(app, expected).then((done) => {
    indexed = done;
    note(
        'indexing',
        `first indexing: served after ${app.servedS.toFixed(2)} s, done after ${
            done.seconds.toFixed(2)} s, cores busy ${(done.cpu / done.seconds).toFixed(2)} (${
            done.cpu.toFixed(1)} s CPU)`);
    return done;
  });
  const page = await support.openApp(browser, 'about:blank', VIEWPORT);
  context = page.context();
  const pageFailed = failedPage(page);
  pageFailed.catch(() => {});
  await page.addInitScript(watchFirstPhoto);
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const loadStarted = Date.now();
  await page.goto(app.url);
  let first;
  try {
    first = await Promise.race([firstPhotoSeconds(page, loadStarted), pageFailed]);
  } catch (error) {
    // The indexing's figures and the program's memory still count.
    await indexing;
    throw error;
  }
  note('first', `page load to first photo: ${first.seconds.toFixed(2)} s`);
  await support.ready(page);
  note('heap', `page JS heap after load (after GC): ${(await heapMB(page)).toFixed(1)} MB`);
  // The swipes and the reload come once the indexing is done, so that they do not race it.
  await indexing;
  const swipeTimes = await swipes(page, first.uri);
  const total = swipeTimes.reduce((sum, value) => sum + value, 0);
  note(
      'swipes',
      `${SWIPES} key swipes: ${total.toFixed(0)} ms, ${(total / SWIPES).toFixed(1)} ms per ` +
          `swipe (median ${median(swipeTimes).toFixed(1)}, max ${
              Math.max(...swipeTimes).toFixed(1)})`);
  process.stderr.write(
      `  each swipe (ms): ${swipeTimes.map((value) => value.toFixed(0)).join(' ')}\n`);
  const floorTimes = await observationFloor(page);
  note(
      'floor',
      `the measurement alone (a key ignored, the card on top seen): median ${
          median(floorTimes).toFixed(1)} ms; a swipe beyond it: median ${
          (median(swipeTimes) - median(floorTimes)).toFixed(1)} ms`);
  const reloadStarted = Date.now();
  await page.reload();
  const reloaded = await Promise.race([firstPhotoSeconds(page, reloadStarted), pageFailed]);
  note('reload', `reload to first photo: ${reloaded.seconds.toFixed(2)} s`);
  if (page.errors.length > 0) throw new Error(`the page failed: ${page.errors.join('; ')}`);
} catch (error) {
  failure = error;
} finally {
  if (app) {
    const now = memoryMB(app.pid);
    note(
        'memory',
        `program memory: peak (VmHWM) ${now.peak.toFixed(0)} MB, resident after indexing ${
            indexed ? indexed.memory.resident.toFixed(0) :
                      '?'} MB, after the page work ${now.resident.toFixed(0)} MB`);
  }
  for (const line of Object.values(rows)) console.log(line ?? '(not measured)');
  if (failure) console.log(`FAILED: ${failure.message}`);
  await context?.close();
  await browser.close();
  await app?.stop();
  if (!options['keep-root']) fs.rmSync(root, {recursive: true, force: true});
}
if (failure) process.exitCode = 1;
