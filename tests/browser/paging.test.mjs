// A library larger than the page's window: the page takes it a page at a time (pages of 10 here,
// through the page-size key the page reads), asks for the next page before the window runs
// out, lets what lies far behind go, counts from the catalog, and finds items outside the
// window again for undo. window.dedodurur.paging() says how the window stands.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {before, describe, test} from 'node:test';

import {
  currentName,
  FIRST_DAY,
  plugin,
  ready,
  saved,
  screenshot,
  useBrowser,
  useProgramOn,
} from './support.mjs';

const PAGE_SIZE = 10;
// 150 Camera photos and 90 Trips ones, every tenth of the Trips a video, a minute apart in
// turn; far more than a window holds.
const CAMERA = 150;
const TRIPS = 90;
const TOTAL = CAMERA + TRIPS;
const nameOf = (i) => `P${String(i).padStart(4, '0')}.${i >= CAMERA && i % 10 === 9 ? 'mp4' : 'jpg'}`;

function writeMany(library) {
  const still = path.join(library, '.still.jpg');
  const clip = path.join(library, '.clip.mp4');
  fs.mkdirSync(library, {recursive: true});
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=64x48',
                          '-frames:v', '1', still]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=s=64x48:d=1:r=5',
                          '-pix_fmt', 'yuv420p', clip]);
  for (let i = 0; i < TOTAL; i += 1) {
    const folder = path.join(library, i < CAMERA ? 'Camera' : 'Trips');
    fs.mkdirSync(folder, {recursive: true});
    const file = path.join(folder, nameOf(i));
    fs.copyFileSync(file.endsWith('.mp4') ? clip : still, file);
    // The Camera and Trips photos interleave in time: the order is the catalog's, not a folder's.
    const minute = i < CAMERA ? i * 2 : (i - CAMERA) * 2 + 1;
    const when = FIRST_DAY + minute * 60;
    fs.utimesSync(file, when, when);
  }
  fs.rmSync(still);
  fs.rmSync(clip);
}

// The order the page shows them in: by time, Camera and Trips in turn.
const ORDER = Array.from({length: TOTAL}, (_, i) => i)
                  .sort((a, b) => {
                    const minute = (i) => (i < CAMERA ? i * 2 : (i - CAMERA) * 2 + 1);
                    return minute(a) - minute(b);
                  })
                  .map(nameOf);

const browser = useBrowser();

describe('a library larger than the window', {timeout: 300_000}, () => {
  const program = useProgramOn(browser, {write: writeMany, open: false});
  let page;
  const pageCalls = [];
  const itemsCalls = [];

  const paging = () => page.evaluate(() => window.dedodurur.paging());
  const count = () => page.locator('#count').textContent();

  async function swipe(key = 'ArrowRight') {
    const name = await currentName(page);
    await page.keyboard.press(key);
    await page.locator('#meta .meta-name', {hasNotText: name}).waitFor();
  }

  before(async () => {
    const context = await browser().newContext({viewport: {width: 390, height: 844}});
    await context.addInitScript(
        (size) => localStorage.setItem('dedodurur.pageSize', String(size)), PAGE_SIZE);
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(error.message));
    page.on('request', (request) => {
      const url = request.url();
      if (url.endsWith('/bridge/Library/page')) pageCalls.push(JSON.parse(request.postData()));
      if (url.endsWith('/bridge/Library/items')) itemsCalls.push(JSON.parse(request.postData()));
    });
    program.page = page;
    // The whole library indexed first, so that the counts below are final.
    for (;;) {
      const {items} = await fetchScan(program.app.url);
      if (items.length === TOTAL) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await page.goto(program.app.url);
    await ready(page);
    await page.locator('html[data-library-events="open"]').waitFor({state: 'attached'});
  });

  test('counts come from the catalog while the page holds a window', async () => {
    await page.locator('#count', {hasText: `${TOTAL} left to sort of ${TOTAL} items shown`})
        .waitFor();
    const chip = (label) => page.locator(`#filters .chip[data-source="${label}/"] .chip-count`);
    assert.equal(await chip('Camera').textContent(), String(CAMERA));
    assert.equal(await chip('Trips').textContent(), String(TRIPS));
    assert.equal(await page.locator('#kinds .chip[data-kind="video"] .chip-count').textContent(),
                 String(TRIPS / 10));
    const {length} = await paging();
    assert.ok(length <= 3 * PAGE_SIZE, `${length} items held of ${TOTAL}`);
    // Trips off: the counts follow at once, and the window is asked for again without it.
    await page.click('#filters .chip[data-source="Trips/"]');
    await page.locator('#count', {hasText: `${CAMERA} left to sort of ${CAMERA} items shown`})
        .waitFor();
    assert.deepEqual(pageCalls.at(-1).excluded, ['Trips/']);
    assert.equal(await currentName(page), ORDER.find((name) => name < nameOf(CAMERA)));
    await page.click('#filters .chip[data-source="Trips/"]');
    await page.locator('#count', {hasText: `${TOTAL} left to sort of ${TOTAL} items shown`})
        .waitFor();
    await saved(page);
    assert.deepEqual(page.errors, []);
  });

  test('the next page is asked for before the window runs out, and far behind is let go',
       async () => {
         assert.equal(await currentName(page), ORDER[0]);
         const asked = pageCalls.length;
         const seen = [];
         for (let i = 0; i < 60; i += 1) {
           seen.push(await currentName(page));
           await swipe(i % 3 === 0 ? 'ArrowLeft' : 'ArrowRight');
           const {position, length} = await paging();
           assert.ok(length - position >= 4, `only ${length - position} ahead after ${i + 1}`);
         }
         assert.deepEqual(seen, ORDER.slice(0, 60), 'each in order, none twice');
         assert.ok(pageCalls.length - asked >= 5, 'pages asked as the swipes went');
         assert.ok(pageCalls.slice(asked).every((options) => options.limit === PAGE_SIZE));
         const {position, length, first} = await paging();
         assert.ok(position < 60, `${position} behind the card on screen`);
         assert.ok(length < 60, `${length} held`);
         assert.notEqual(first, null);
         await page.locator('#count', {hasText: `${TOTAL - 60} left to sort of ${TOTAL}`})
             .waitFor();
         await screenshot(page, 'paging-window');
         assert.deepEqual(page.errors, []);
       });

  test('undo brings back items from outside the window, in order', async () => {
    const before = itemsCalls.length;
    for (let i = 59; i >= 0; i -= 1) {
      await page.keyboard.press('Control+z');
      await page.locator('#meta .meta-name', {hasText: ORDER[i]}).waitFor();
    }
    assert.ok(itemsCalls.slice(before).some((options) => options.uris.length === 1),
              'an item asked for by URI');
    await page.locator('#count', {hasText: `${TOTAL} left to sort of ${TOTAL}`}).waitFor();
    assert.equal(await page.locator('#bag-badge').isHidden(), true);
    // Redo goes forward again over the same items.
    await page.keyboard.press('Control+Shift+z');
    await page.locator('#meta .meta-name', {hasText: ORDER[1]}).waitFor();
    await page.keyboard.press('Control+z');
    await page.locator('#meta .meta-name', {hasText: ORDER[0]}).waitFor();
    await saved(page);
    assert.deepEqual(page.errors, []);
  });

  test('a file of the window deleted outside leaves it, with the card on screen', async () => {
    const file = (name) => path.join(
        program.root, 'library', Number(name.slice(1, 5)) < CAMERA ? 'Camera' : 'Trips', name);
    // The card on screen and one a few cards ahead, within the window.
    fs.rmSync(file(ORDER[0]));
    fs.rmSync(file(ORDER[3]));
    await page.locator('#sort-notice', {hasText: 'was deleted outside DedoDurur'}).waitFor();
    await page.locator('#meta .meta-name', {hasText: ORDER[1]}).waitFor();
    await page.locator('#count', {hasText: `${TOTAL - 2} left to sort of ${TOTAL - 2}`}).waitFor();
    await swipe();
    assert.equal(await currentName(page), ORDER[2]);
    await swipe();
    assert.equal(await currentName(page), ORDER[4], 'the deleted one is passed');
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+z');
    await page.locator('#meta .meta-name', {hasText: ORDER[1]}).waitFor();
    await saved(page);
    assert.deepEqual(page.errors, []);
  });

  test('a reload starts from the first item left, the kept passed over', async () => {
    const uris = new Map((await plugin(page, 'scan')).items.map((item) => [item.name, item.uri]));
    // The first two pages' worth kept already: the page passes over them to the first left.
    const kept = ORDER.slice(1, 1 + 2 * PAGE_SIZE + 3)
                     .filter((name) => uris.has(name))  // ORDER[3] was deleted above
                     .map((name) => uris.get(name));
    await plugin(page, 'updateKept', {add: kept});
    await page.reload();
    await ready(page);
    assert.equal(await currentName(page), ORDER[2 * PAGE_SIZE + 4]);
    assert.match(await count(), new RegExp(`^${TOTAL - 2 - kept.length} left`));
    await plugin(page, 'updateKept', {remove: kept});
    assert.deepEqual(page.errors, []);
  });

  test('while the catalog still indexes, the sort screen says how far, and asks again',
       async () => {
         // The program's counts, as they read during a first indexing.
         const indexing = async (route) => {
           const options = route.request().postDataJSON();
           const response = await route.fetch();
           const body = await response.json();
           if (!options.uris) body.data.indexing = {done: 312000, estimate: 1000000};
           await route.fulfill({response, json: body});
         };
         await page.route('**/bridge/Library/counts', indexing);
         // A change in the folder makes the page ask for the counts, which say it indexes.
         fs.copyFileSync(path.join(program.root, 'library', 'Camera', nameOf(1)),
                         path.join(program.root, 'library', 'Camera', 'copy.jpg'));
         const line = page.locator('#indexing');
         await line.filter({hasText: 'Indexing… 312,000 of about 1,000,000'}).waitFor();
         // Asked again about every second, with nothing else to prompt it.
         const asked = (request) => request.url().endsWith('/bridge/Library/counts') &&
             !request.postDataJSON().uris;
         await page.waitForRequest(asked);
         const first = Date.now();
         await page.waitForRequest(asked);
         assert.ok(Date.now() - first >= 500, 'asked again at once');
         await screenshot(page, 'paging-indexing');
         await page.unroute('**/bridge/Library/counts', indexing);
         await line.waitFor({state: 'hidden'});
         await page.locator('#count', {hasText: `of ${TOTAL - 1} items shown`}).waitFor();
         assert.deepEqual(page.errors, []);
       });
});

async function fetchScan(url) {
  const address = new URL(url);
  const token = new URLSearchParams(address.hash.slice(1)).get('token');
  const response = await fetch(new URL('/bridge/DedoDurur/scan', address.origin), {
    method: 'POST',
    headers: {'Authorization': `Bearer ${token}`, 'Content-Type': 'application/json'},
    body: '{}',
  });
  return (await response.json()).data;
}
