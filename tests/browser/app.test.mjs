// The web app in Debian's Chromium against the real program: a person sorts a small library,
// empties the junk bag into the trash, and finds everything as they left it after a reload.
// Screenshots of each screen go to DEDODURUR_ARTIFACTS (default: ./artifacts).
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {after, before, describe, test} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROGRAM = process.env.DEDODURUR_PROGRAM || path.resolve(here, '../../build/dedodurur');
const ARTIFACTS = process.env.DEDODURUR_ARTIFACTS || path.join(process.cwd(), 'artifacts');
const START_TIMEOUT_MS = 60_000;

// Oldest first, as the app shows them; a day apart so the order cannot tie.
const FIXTURES = [
  {name: 'IMG_0001.jpg', source: 'testsrc2=s=640x480'},
  {name: 'IMG_0002.jpg', source: 'mandelbrot=s=640x480'},
  {name: 'IMG_0003.jpg', source: 'smptehdbars=s=640x360'},
  {name: 'IMG_0004.jpg', source: 'rgbtestsrc=s=480x640'},
  {name: 'IMG_0005.jpg', source: 'cellauto=s=640x480'},
  {name: 'VID_0006.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
];
const FIRST_DAY = Date.UTC(2023, 4, 1, 9) / 1000;

function findOnPath(command) {
  try {
    return execFileSync('sh', ['-c', `command -v ${command}`], {encoding: 'utf8'}).trim();
  } catch {
    return '';
  }
}

function writeLibrary(folder) {
  const camera = path.join(folder, 'Camera');
  fs.mkdirSync(camera, {recursive: true});
  FIXTURES.forEach((fixture, day) => {
    const file = path.join(camera, fixture.name);
    const output =
        fixture.video ? ['-pix_fmt', 'yuv420p', file] : ['-frames:v', '1', '-q:v', '2', file];
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', fixture.source, ...output]);
    const when = FIRST_DAY + day * 86400;
    fs.utimesSync(file, when, when);
  });
}

// One run of the program with its own folders (the desktop trash among them) under `root`.
async function startProgram(root, access, extra = []) {
  const environment =
      Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('XDG_')));
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) {
    environment[name] = path.join(root, name);
    fs.mkdirSync(environment[name], {recursive: true});
  }
  const readyFile = path.join(root, 'ready.json');
  const child = spawn(
      PROGRAM,
      [
        '--library',
        path.join(root, 'library'),
        '--container',
        path.join(root, 'container'),
        '--access',
        access,
        '--port',
        '0',
        '--ready-file',
        readyFile,
        '--no-browser',
        ...extra,
      ],
      {env: environment, stdio: ['ignore', 'pipe', 'pipe']});
  let standardError = '';
  child.stderr.on('data', (chunk) => {
    standardError += chunk;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // The first line is printed once the program listens (the ready file is written before it).
  const firstLine = await Promise.race([
    new Promise((resolve) => createInterface({input: child.stdout}).once('line', resolve)),
    exited.then(() => null),
    new Promise((resolve) => setTimeout(() => resolve(null), START_TIMEOUT_MS).unref()),
  ]);
  if (firstLine === null) {
    child.kill('SIGKILL');
    throw new Error(`the program did not start: ${standardError}`);
  }
  const ready = JSON.parse(fs.readFileSync(readyFile, 'utf8'));
  return {
    url: ready.url,
    trash: path.join(environment.XDG_DATA_HOME, 'Trash', 'files'),
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      assert.equal(code, 0, `the program failed at exit: ${standardError}`);
    },
  };
}

function temporaryRoot() {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'dedodurur-browser-')));
}

// The page with its errors collected: any uncaught error fails the test that made it.
async function openApp(browser, url, viewport = {
  width: 1280,
  height: 800
}) {
  const context = await browser.newContext({viewport});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto(url);
  return page;
}

async function ready(page) {
  await page.locator('body[data-ready="true"]').waitFor();
}

async function saved(page) {
  await page.locator('body[data-saving="false"]').waitFor({state: 'attached'});
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, `${name}.png`), animations: 'disabled'});
}

function plugin(page, method, options = {}) {
  return page.evaluate(([m, o]) => window.Bridge.plugins.DedoDurur[m](o), [method, options]);
}

async function currentName(page) {
  return (await page.locator('#meta .meta-name').textContent()).replace('★', '').trim();
}

async function dragCurrentCard(page, dx) {
  const box = await page.locator('.card[data-depth="0"]').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + 10, {steps: 8});
  await page.mouse.up();
}

let browser;

before(async () => {
  const executablePath = findOnPath('chromium');
  assert.ok(executablePath, 'chromium is not on PATH (apt-get install chromium)');
  assert.ok(fs.existsSync(PROGRAM), `no program at ${PROGRAM} (set DEDODURUR_PROGRAM)`);
  browser = await chromium.launch({executablePath, headless: true});
});

after(async () => {
  await browser?.close();
});

describe('sorting a library', {timeout: 180_000}, () => {
  let root;
  let app;
  let page;
  let items;

  before(async () => {
    root = temporaryRoot();
    writeLibrary(path.join(root, 'library'));
    app = await startProgram(root, 'granted');
    page = await openApp(browser, app.url);
    await ready(page);
    items = (await plugin(page, 'scan')).items;
  });

  after(async () => {
    await page?.context().close();
    await app?.stop();
    fs.rmSync(root, {recursive: true, force: true});
  });

  test('shows the library oldest first with its count', async () => {
    assert.deepEqual(
        items.map((item) => item.name), FIXTURES.map((f) => f.name),
        'scan lists the fixtures oldest first');
    await page.locator('#count', {hasText: '6 of 6 items left to sort'}).waitFor();
    await page.locator('.card[data-depth="0"].loaded').waitFor();
    assert.equal(await currentName(page), 'IMG_0001.jpg');
    assert.match(await page.locator('#storage').textContent(), /free of/);
    await screenshot(page, 'sort-desktop');
    const phone = await openApp(browser, app.url, {width: 390, height: 844});
    await ready(phone);
    await phone.locator('.card[data-depth="0"].loaded').waitFor();
    await screenshot(phone, 'sort-phone');
    assert.deepEqual(phone.errors, []);
    await phone.context().close();
  });

  test('swipes, undoes and saves every step', async () => {
    await dragCurrentCard(page, -260);  // junk IMG_0001 by pointer
    await page.locator('#meta .meta-name', {hasText: 'IMG_0002.jpg'}).waitFor();
    await page.keyboard.press('ArrowRight');  // keep IMG_0002
    await page.locator('#meta .meta-name', {hasText: 'IMG_0003.jpg'}).waitFor();
    await page.click('#junk-button');  // junk IMG_0003
    await page.locator('#bag-badge', {hasText: '2'}).waitFor();
    await page.keyboard.press('Control+z');  // IMG_0003 comes back
    await page.locator('#meta .meta-name', {hasText: 'IMG_0003.jpg'}).waitFor();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    await page.keyboard.press('ArrowLeft');  // junk IMG_0003 again
    await page.locator('#count', {hasText: '3 of 6 items left to sort'}).waitFor();
    await saved(page);

    await page.reload();
    await ready(page);
    await page.locator('#count', {hasText: '3 of 3 items left to sort'}).waitFor();
    assert.equal(await currentName(page), 'IMG_0004.jpg', 'sorted items are skipped');
    assert.equal(await page.locator('#bag-badge').textContent(), '2');
    const bag = (await plugin(page, 'getBag')).keys;
    assert.deepEqual([...bag].sort(), [items[0].uri, items[2].uri].sort());
    assert.deepEqual((await plugin(page, 'getKept')).keys, [items[1].uri]);
  });

  test('deletes the bag into the trash after one confirmation', async () => {
    await page.click('a[href="#bag"][data-route]');
    await page.locator('#bag-grid .cell').nth(1).waitFor();
    assert.equal(await page.locator('#bag-grid .cell').count(), 2);
    await page.locator('#bag-grid .cell.loaded').nth(1).waitFor();
    await screenshot(page, 'bag');
    await page.click('#delete-button');
    const dialog = page.locator('#confirm-dialog');
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.match(text, /2 items \(\d[\d.]* (B|kB|MB)\)/);
    assert.match(text, /trash/);
    await screenshot(page, 'confirm');
    await page.click('#confirm-dialog button[value="delete"]');
    await page.locator('#stats-notice', {hasText: 'Moved 2 items'}).waitFor();
    await page.locator('#stat-removed-files', {hasText: '2'}).waitFor();
    assert.equal(await page.locator('#stat-swipes').textContent(), '3');
    assert.equal(await page.locator('#stat-kept').textContent(), '1');
    await screenshot(page, 'stats');

    const trashed = fs.readdirSync(app.trash);
    for (const name of ['IMG_0001.jpg', 'IMG_0003.jpg']) {
      assert.ok(trashed.includes(name), `${name} is in the trash (${trashed.join(', ')})`);
      assert.ok(!fs.existsSync(path.join(root, 'library', 'Camera', name)));
    }
    const stats = await plugin(page, 'getStats');
    assert.equal(stats.removedFiles, 2);
    assert.equal(stats.removedBytes, items[0].size + items[2].size);

    await page.reload();
    await ready(page);
    assert.equal(await page.locator('#bag-badge').textContent(), '0');
    assert.deepEqual((await plugin(page, 'getBag')).keys, []);
    assert.deepEqual((await plugin(page, 'getKept')).keys, [items[1].uri]);
  });

  test('keeps the settings across a reload', async () => {
    await page.goto(new URL('/#settings', app.url).href);
    await ready(page);
    await page.locator('#settings-labels input').first().waitFor();
    await screenshot(page, 'settings');
    await page.uncheck('#settings-videos');
    await saved(page);
    await page.goto(new URL('/#sort', app.url).href);
    await ready(page);
    await page.locator('#count', {hasText: '2 of 2 items left to sort'}).waitFor();
    await page.reload();
    await ready(page);
    await page.locator('#count', {hasText: '2 of 2 items left to sort'}).waitFor();
    assert.equal((await plugin(page, 'getSettings')).settings.videos, false);
    assert.deepEqual(page.errors, []);
  });

  test('drops kept items whose files have gone', async () => {
    fs.rmSync(path.join(root, 'library', 'Camera', 'IMG_0002.jpg'));
    await page.reload();
    await ready(page);
    await page.locator('body[data-checked="true"]').waitFor({state: 'attached'});
    await saved(page);
    assert.deepEqual((await plugin(page, 'getKept')).keys, []);
  });

  test('plays a video from its preview file', async () => {
    await page.goto(new URL('/#settings', app.url).href);
    await ready(page);
    await page.check('#settings-videos');
    await page.click('a[href="#sort"][data-route]');
    await page.locator('#count', {hasText: '3 of 3 items left to sort'}).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.locator('#meta .meta-name', {hasText: 'VID_0006.mp4'}).waitFor();
    await page.click('.card[data-depth="0"] .play');
    const video = page.locator('.card[data-depth="0"] video');
    await video.waitFor();
    assert.match(await video.getAttribute('src'), /^\/files\//);
    // The address the page got is one the server serves.
    const status = await page.evaluate(
        async (src) => (await fetch(src, {headers: {Range: 'bytes=0-15'}})).status,
        await video.getAttribute('src'));
    assert.ok(status === 200 || status === 206, `the video file answered ${status}`);
    await screenshot(page, 'sort-video');
    assert.deepEqual(page.errors, []);
  });
});

describe('without full access', {timeout: 120_000}, () => {
  const cases = [
    {access: 'prompt', heading: 'Let DedoDurur see your photos', button: 'Allow access'},
    {access: 'denied', heading: 'DedoDurur cannot see your photos', text: '--access granted'},
    {access: 'limited', extra: ['--limited-albums', 'Camera'], banner: 'Limited access'},
  ];
  for (const c of cases) {
    test(`--access ${c.access}`, async () => {
      const root = temporaryRoot();
      writeLibrary(path.join(root, 'library'));
      const app = await startProgram(root, c.access, c.extra);
      const page = await openApp(browser, app.url);
      try {
        if (c.heading) {
          await page.locator('#access-title', {hasText: c.heading}).waitFor();
          if (c.button) await page.locator('#access-primary', {hasText: c.button}).waitFor();
          if (c.text) {
            await page.locator('#access-text', {hasText: c.text}).waitFor();
            await page.click('#access-primary');  // opens nothing on Linux, and says so
            await page.locator('#access-note', {hasText: 'restart'}).waitFor();
          }
        } else {
          await ready(page);
          await page.locator('#limited-banner', {hasText: c.banner}).waitFor();
          await page.locator('#count', {hasText: '6 of 6 items left to sort'}).waitFor();
        }
        await screenshot(page, `access-${c.access}`);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
        await app.stop();
        fs.rmSync(root, {recursive: true, force: true});
      }
    });
  }
});
