// Sorting goes on while the program does not answer: the changes wait in the browser, the page
// says they are not saved yet, and they reach the program in the order they were made, on the
// same page when it answers again, or on the next page after a restart of the program.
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
  writeLibrary,
} from './support.mjs';

const browser = useBrowser();

async function unsaved(page) {
  await page.locator('body[data-outbox="unsaved"]').waitFor({state: 'attached'});
  assert.match(await page.locator('#saving').textContent(), /Not saved yet/);
}

// Swipes by key, each one checked on the screen before the next.
async function sort(page, steps) {
  for (const [key, next] of steps) {
    await page.keyboard.press(key);
    await page.locator('#meta .meta-name', {hasText: next}).waitFor();
  }
}

describe('changes made while the program does not answer', {timeout: 180_000}, () => {
  let root;
  let app;
  let page;
  let port;

  before(async () => {
    root = temporaryRoot();
    writeLibrary(path.join(root, 'library'));
    port = await freePort();
    app = await startProgram(root, 'granted', ['--port', String(port)]);
    page = await openApp(browser(), app.url);
    await ready(page);
  });

  after(async () => {
    await page?.context().close();
    await app?.stop();
    fs.rmSync(root, {recursive: true, force: true});
  });

  test('are sent in order once the browser reaches the program again', async () => {
    await page.context().setOffline(true);
    // Kept, taken back, then put in the bag: sent out of order, the kept list would keep it.
    await sort(page, [
      ['ArrowRight', 'IMG_0002.jpg'],
      ['Control+z', 'IMG_0001.jpg'],
      ['ArrowLeft', 'IMG_0002.jpg'],
    ]);
    await unsaved(page);
    await page.locator('#offline', {hasText: 'kept in this browser'}).waitFor();
    await page.context().setOffline(false);
    await saved(page);
    await page.locator('#offline').waitFor({state: 'hidden'});
    const items = (await plugin(page, 'scan')).items;
    assert.deepEqual(namesOf(items, (await plugin(page, 'getBag')).keys), ['IMG_0001.jpg']);
    assert.deepEqual((await plugin(page, 'getKept')).keys, []);
    const stats = await plugin(page, 'getStats');
    assert.equal(stats.swipes, 1);
    assert.equal(stats.kept, 0);
  });

  test('survive a restart of the program and reach it from the next page', async () => {
    const items = (await plugin(page, 'scan')).items;
    await app.stop();
    app = null;
    await sort(page, [
      ['ArrowRight', 'IMG_0003.jpg'],
      ['ArrowRight', 'IMG_0004.jpg'],
      ['Control+z', 'IMG_0003.jpg'],
      ['ArrowLeft', 'IMG_0004.jpg'],
    ]);
    await unsaved(page);
    assert.equal(await page.locator('#bag-badge').textContent(), '2', 'sorting went on');

    app = await startProgram(root, 'granted', ['--port', String(port)]);
    // The old page's address no longer works with the new program: it says to open the new one.
    await page.locator('#offline', {hasText: 'Open the new address'}).waitFor({timeout: 60_000});
    await page.goto('about:blank');
    await page.goto(app.url);
    await ready(page);
    await saved(page);
    await page.locator('#count', {hasText: '3 left to sort of 6 items shown'}).waitFor();
    assert.equal(await currentName(page), 'IMG_0004.jpg');
    assert.equal(await page.locator('#bag-badge').textContent(), '2');
    assert.deepEqual(
        namesOf(items, (await plugin(page, 'getBag')).keys), ['IMG_0001.jpg', 'IMG_0003.jpg']);
    assert.deepEqual(namesOf(items, (await plugin(page, 'getKept')).keys), ['IMG_0002.jpg']);
    const stats = await plugin(page, 'getStats');
    assert.equal(stats.swipes, 3);
    assert.equal(stats.kept, 1);
    assert.deepEqual(page.errors, []);
  });
});
