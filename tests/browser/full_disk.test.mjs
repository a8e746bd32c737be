// A disk that refuses the program's own files: the program keeps the changes in memory and the
// corner says they are not saved yet, until the disk takes them again.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {openApp, ready, saved, startProgram, temporaryRoot, useBrowser, writeLibrary} from './support.mjs';

const browser = useBrowser();

// A small tmpfs for the container, where every file of the program lives; null when this
// machine does not let the tests mount one.
function mountSmallDisk(where) {
  fs.mkdirSync(where, {recursive: true});
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=8m,mode=0700', 'tmpfs', where]);
  return mounted.status === 0 ? where : null;
}

// Writes `file` until the disk takes not one byte more.
function fill(file) {
  const fd = fs.openSync(file, 'w');
  const block = Buffer.alloc(64 * 1024, 120);
  try {
    for (;;) fs.writeSync(fd, block);
  } catch {
    // Full to within a block; the last bytes one by one.
  }
  try {
    for (;;) fs.writeSync(fd, block, 0, 1);
  } catch {
    // Full.
  }
  fs.closeSync(fd);
}

const root = temporaryRoot();
const disk = mountSmallDisk(path.join(root, 'container'));

describe('changes the program\'s disk refuses', {timeout: 180_000, skip: disk ? false : 'cannot mount a tmpfs here'}, () => {
  let app;
  let page;

  before(async () => {
    writeLibrary(path.join(root, 'library'));
    app = await startProgram(root, 'granted');
    page = await openApp(browser(), app.url);
    await ready(page);
  });

  after(async () => {
    await page?.context().close();
    await app?.stop();
    spawnSync('umount', ['-l', disk]);
    fs.rmSync(root, {recursive: true, force: true});
  });

  test('are said to be not saved yet until the disk takes them', async () => {
    const filler = path.join(disk, 'filler');
    fill(filler);
    await page.keyboard.press('ArrowRight');
    await page.locator('#saving', {hasText: /^Not saved yet \(disk full or read-only: kept list/})
        .waitFor({timeout: 30_000});
    assert.equal(await page.locator('body').getAttribute('data-outbox'), 'unsaved');
    fs.rmSync(filler);
    await page.keyboard.press('ArrowRight');
    await saved(page);
    assert.equal(await page.locator('#saving').textContent(), 'All changes saved');
    assert.deepEqual(page.errors, []);
  });
});
