// The browser keeps the changes not saved yet per origin, and the origin holds the port: the
// program comes back on the port it served last, so that a restart (a crash included) finds
// them; when another program took that port, the tab still open at the old address says which
// of its changes could not reach the new one instead of sending them to whoever listens there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {namesOf} from './media.mjs';
import {openApp, plugin, ready, saved, startProgram, temporaryRoot, useBrowser, writeLibrary,} from './support.mjs';

const browser = useBrowser();
const JUNKED = ['IMG_0001.jpg', 'IMG_0002.jpg', 'IMG_0003.jpg', 'IMG_0004.jpg'];

// Four junk swipes by key while the program is gone; the corner says they wait.
async function junkFour(page) {
  for (const next of [...JUNKED.slice(1), 'IMG_0005.jpg']) {
    await page.keyboard.press('ArrowLeft');
    await page.locator('#meta .meta-name', {hasText: next}).waitFor();
  }
  await page.locator('body[data-outbox="unsaved"]').waitFor({state: 'attached'});
  assert.match(
      await page.locator('#saving').textContent(), /Not saved yet \(\d+ changes waiting\)/);
}

// One program on its own folders, started with --port 0 (as support.mjs does), its app open.
function useKilledProgram() {
  const program = {root: null, app: null, page: null, items: null};
  before(async () => {
    program.root = temporaryRoot();
    writeLibrary(path.join(program.root, 'library'));
    program.app = await startProgram(program.root, 'granted');
    program.page = await openApp(browser(), program.app.url);
    await ready(program.page);
    program.items = (await plugin(program.page, 'scan')).items;
    await program.app.kill();
    program.app = null;
  });
  after(async () => {
    await program.page?.context().close();
    await program.app?.stop();
    if (program.root) fs.rmSync(program.root, {recursive: true, force: true});
  });
  return program;
}

describe('a run killed with changes waiting in the tab', {timeout: 180_000}, () => {
  const program = useKilledProgram();

  test('comes back at the same origin, and the next page sends them all', async () => {
    const {page} = program;
    const origin = new URL(page.url()).origin;
    await junkFour(page);

    program.app = await startProgram(program.root, 'granted');
    assert.equal(new URL(program.app.url).origin, origin, '--port 0 took the last port again');
    await page.goto('about:blank');
    await page.goto(program.app.url);
    await ready(page);
    await saved(page);
    assert.deepEqual(namesOf(program.items, (await plugin(page, 'getBag')).keys), JUNKED);
    await page.locator('#meta .meta-name', {hasText: 'IMG_0005.jpg'}).waitFor();
    assert.equal((await plugin(page, 'getStats')).swipes, 4);
    assert.deepEqual(page.errors, []);
  });
});

describe('a run whose last port another program took meanwhile', {timeout: 180_000}, () => {
  const program = useKilledProgram();
  let squatter;

  after(() => squatter?.close());

  test('the old tab names the changes that could not reach the new address', async () => {
    const {page} = program;
    const old = new URL(page.url());
    await junkFour(page);
    // Takes every connection and ends it: to the old tab the program seems gone still.
    squatter = net.createServer((socket) => socket.destroy());
    await new Promise((resolve) => squatter.listen(Number(old.port), '127.0.0.1', resolve));

    program.app = await startProgram(program.root, 'granted');
    const moved = new URL(program.app.url);
    assert.notEqual(moved.port, old.port);
    assert.match(program.app.standardError(), new RegExp(`port ${old.port}, served last time`));
    // Opened in the same browser, as the address the program printed would be.
    const next = await page.context().newPage();
    await next.goto(program.app.url);
    await ready(next);

    const banner = page.locator('#offline', {hasText: 'could not be carried'});
    await banner.waitFor({timeout: 60_000});
    const text = await banner.textContent();
    assert.ok(text.includes(moved.origin), text);
    assert.ok(
        text.includes(
            `the junk bag as it stood here (${JUNKED.slice(0, 3).join(', ')} and ` +
            `${JUNKED[3]})`),
        text);
    assert.ok(text.includes('4 swipes'), text);
    assert.equal(await page.locator('body').getAttribute('data-moved'), 'true');
    // Nothing reached the new program, and the old origin still holds them.
    assert.deepEqual((await plugin(next, 'getBag')).keys, []);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('dedodurur.outbox')));
    assert.ok(stored.length >= 2, 'kept in the old origin\'s storage');
    await next.close();
    assert.deepEqual(page.errors, []);
  });
});
