// Every change reaches the program once, whichever of the open tabs made it and whichever sends
// it, a restart of the program in between; and undo and redo go on across filter changes and a
// reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {freePort, namesOf} from './media.mjs';
import {
  currentName,
  openApp,
  plugin,
  ready,
  saved,
  startProgram,
  temporaryRoot,
  useBrowser,
  useProgramOn,
  writeLibrary,
} from './support.mjs';

const browser = useBrowser();

// Swipes or undoes by key, each one checked on the screen before the next.
async function sort(page, steps) {
  for (const [key, next] of steps) {
    await page.keyboard.press(key);
    await page.locator('#meta .meta-name', {hasText: next}).waitFor();
  }
}

async function library(page) {
  const items = (await plugin(page, 'scan')).items;
  const stats = await plugin(page, 'getStats');
  return {
    bag: namesOf(items, (await plugin(page, 'getBag')).keys),
    kept: namesOf(items, (await plugin(page, 'getKept')).keys),
    swipes: stats.swipes,
    keptCount: stats.kept,
  };
}

describe('two tabs of one origin and a restart of the program', {timeout: 180_000}, () => {
  let root;
  let app;
  let old;
  let port;

  before(async () => {
    root = temporaryRoot();
    writeLibrary(path.join(root, 'library'));
    port = await freePort();
    app = await startProgram(root, 'granted', ['--port', String(port)]);
    old = await openApp(browser(), app.url);
    await ready(old);
  });

  after(async () => {
    await old?.context().close();
    await app?.stop();
    fs.rmSync(root, {recursive: true, force: true});
  });

  test('count each swipe once and keep what both tabs sorted', async () => {
    await sort(old, [['ArrowRight', 'IMG_0002.jpg'], ['ArrowLeft', 'IMG_0003.jpg']]);
    await saved(old);
    await app.stop();
    app = null;
    await sort(old, [['ArrowRight', 'IMG_0004.jpg']]);

    app = await startProgram(root, 'granted', ['--port', String(port)]);
    // The new tab shares the old one's storage: it sends what the old one could not.
    const fresh = await old.context().newPage();
    fresh.errors = [];
    fresh.on('pageerror', (error) => fresh.errors.push(error.message));
    await fresh.goto(app.url);
    await ready(fresh);
    await saved(fresh);
    await old.locator('#offline', {hasText: 'Open the new address'}).waitFor({timeout: 60_000});

    // One swipe in the old tab, which the program refuses: the new tab sends it.
    await sort(old, [['ArrowLeft', 'IMG_0005.jpg']]);
    await old.locator('body[data-outbox="saved"]').waitFor({state: 'attached'});
    await fresh.reload();
    await ready(fresh);
    await saved(fresh);
    assert.equal(await currentName(fresh), 'IMG_0005.jpg');
    await sort(fresh, [['ArrowRight', 'VID_0006.mp4']]);
    await saved(fresh);

    assert.deepEqual(await library(fresh), {
      bag: ['IMG_0002.jpg', 'IMG_0004.jpg'],
      kept: ['IMG_0001.jpg', 'IMG_0003.jpg', 'IMG_0005.jpg'],
      swipes: 5,
      keptCount: 3,
    });
    assert.deepEqual(fresh.errors, []);
    assert.deepEqual(old.errors, []);
  });
});

describe('undo and redo', {timeout: 120_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary});

  test('go on across a filter change and a reload', async () => {
    const page = program.page;
    await sort(page, [['ArrowRight', 'IMG_0002.jpg'], ['ArrowLeft', 'IMG_0003.jpg']]);
    await page.locator('#kinds .chip[data-kind="video"]').click();
    await sort(page, [['Control+z', 'IMG_0002.jpg']]);
    assert.equal(await page.locator('#bag-badge').textContent(), '0');
    await saved(page);

    await page.reload();
    await ready(page);
    await sort(page, [['Control+z', 'IMG_0001.jpg']]);
    await saved(page);
    assert.deepEqual(await library(page), {bag: [], kept: [], swipes: 0, keptCount: 0});

    // Both redo keys make the steps again, in their order.
    await sort(page, [['Control+Shift+z', 'IMG_0002.jpg'], ['Control+y', 'IMG_0003.jpg']]);
    await saved(page);
    assert.deepEqual(await library(page), {
      bag: ['IMG_0002.jpg'],
      kept: ['IMG_0001.jpg'],
      swipes: 2,
      keptCount: 1,
    });
    // Nothing left to redo: the keys change nothing.
    await page.keyboard.press('Control+y');
    assert.equal(await currentName(page), 'IMG_0003.jpg');
    assert.deepEqual(page.errors, []);
  });
});
