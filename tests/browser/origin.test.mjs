// The browser keeps the changes not saved yet per origin, and the origin holds the port: the
// program comes back on the port it served last, so that a restart (a crash included) finds
// them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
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

// Another program listening on the port the killed one served: it answers every call with a
// page of its own.
function squat(port) {
  const server = http.createServer((request, response) => {
    response.writeHead(404, {'Content-Type': 'text/html'});
    response.end('<h1>Not Found</h1>');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

describe('a run killed, its port then taken by another program', {timeout: 180_000}, () => {
  const program = useKilledProgram();

  test('keeps the waiting changes and says which cannot reach the program', async () => {
    const {page} = program;
    const server = await squat(Number(new URL(page.url()).port));
    try {
      await junkFour(page);
      await page.locator('#offline', {hasText: 'Another program answers at this address'})
          .waitFor({timeout: 30_000});
      assert.match(await page.locator('#offline').textContent(), /changes to the junk bag/);
      // Nothing was dropped for the other program's refusals.
      const waiting = await page.evaluate(
          () => Object.keys(window.localStorage).filter((key) => key.startsWith('dedodurur.outbox/'))
                    .length);
      assert.ok(waiting >= 4, `${waiting} changes kept`);
      assert.match(await page.locator('#saving').textContent(), /Not saved yet/);
    } finally {
      await new Promise((resolve) => server.close(resolve));
    }
  });
});
