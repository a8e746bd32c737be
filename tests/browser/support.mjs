// What every browser test file shares: the fixture library, the program started with its own
// folders, the page opened with its errors collected, and small helpers.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createInterface} from 'node:readline';
import {after, before} from 'node:test';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const PROGRAM = process.env.DEDODURUR_PROGRAM || path.resolve(here, '../../build/dedodurur');
export const ARTIFACTS = process.env.DEDODURUR_ARTIFACTS || path.join(process.cwd(), 'artifacts');
export const START_TIMEOUT_MS = 60_000;

// Oldest first, as the app shows them; a day apart so the order cannot tie.
export const FIXTURES = [
  {name: 'IMG_0001.jpg', source: 'testsrc2=s=640x480'},
  {name: 'IMG_0002.jpg', source: 'mandelbrot=s=640x480'},
  {name: 'IMG_0003.jpg', source: 'smptehdbars=s=640x360'},
  {name: 'IMG_0004.jpg', source: 'rgbtestsrc=s=480x640'},
  {name: 'IMG_0005.jpg', source: 'cellauto=s=640x480'},
  {name: 'VID_0006.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
];
export const FIRST_DAY = Date.UTC(2023, 4, 1, 9) / 1000;

export function findOnPath(command) {
  try {
    return execFileSync('sh', ['-c', `command -v ${command}`], {encoding: 'utf8'}).trim();
  } catch {
    return '';
  }
}

export function writeLibrary(folder) {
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
export async function startProgram(root, access, extra = []) {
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
    consentUrl: ready.consentUrl,
    trash: path.join(environment.XDG_DATA_HOME, 'Trash', 'files'),
    // As a crash would: nothing of the program's own clean-up runs.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      assert.equal(code, 0, `the program failed at exit: ${standardError}`);
    },
  };
}

export function temporaryRoot() {
  return fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'dedodurur-browser-')));
}

// The page with its errors collected: any uncaught error fails the test that made it.
export async function openApp(browser, url, viewport = {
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

export async function ready(page) {
  await page.locator('body[data-ready="true"]').waitFor();
}

export async function saved(page) {
  await page.locator('body[data-saving="false"]').waitFor({state: 'attached'});
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, {recursive: true});
  await page.screenshot({path: path.join(ARTIFACTS, `${name}.png`), animations: 'disabled'});
}

export function plugin(page, method, options = {}) {
  return page.evaluate(([m, o]) => window.Bridge.plugins.DedoDurur[m](o), [method, options]);
}

export async function currentName(page) {
  return (await page.locator('#meta .meta-name').textContent()).replace('★', '').trim();
}

export async function dragCurrentCard(page, dx) {
  const box = await page.locator('.card[data-depth="0"]').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + 10, {steps: 8});
  await page.mouse.up();
}


// Debian's Chromium, headless; each test file launches its own.
export async function launchBrowser() {
  const executablePath = findOnPath('chromium');
  assert.ok(executablePath, 'chromium is not on PATH (apt-get install chromium)');
  assert.ok(fs.existsSync(PROGRAM), `no program at ${PROGRAM} (set DEDODURUR_PROGRAM)`);
  return chromium.launch({executablePath, headless: true});
}

// A browser for the tests of the file or block this is called in, there from before the first to
// after the last: call the returned function for it.
export function useBrowser() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

// The program, with full access, on a library that `write` makes in the folder it is given, for
// the tests of the block this is called in; unless `open` is false, the app is open and ready in
// a page of `browser()`. A before hook sets the fields, for the block's later hooks and tests.
export function useProgramOn(browser, {write, open = true}) {
  const program = {root: null, app: null, page: null};
  before(async () => {
    program.root = temporaryRoot();
    write(path.join(program.root, 'library'));
    program.app = await startProgram(program.root, 'granted');
    if (open) {
      program.page = await openApp(browser(), program.app.url);
      await ready(program.page);
    }
  });
  after(async () => {
    await program.page?.context().close();
    await program.app?.stop();
    if (program.root) fs.rmSync(program.root, {recursive: true, force: true});
  });
  return program;
}
