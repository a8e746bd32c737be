// The page's bridge in a real browser: plugin promises resolve for any options a page passes.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {openApp, useBrowser, useProgramOn, writeLibrary} from './support.mjs';

const browser = useBrowser();
const program = useProgramOn(browser, {write: writeLibrary, open: false});

describe('the bridge', {timeout: 60_000}, () => {
  test('options that are not a plain object reach the method as no options', async () => {
    const page = await openApp(browser(), program.app.url);
    const answers = await page.evaluate(async () => {
      const methods = window.Bridge.plugins.DedoDurur;
      const results = {};
      for (const [name, options] of [['object', {}], ['null', null], ['array', [1, 2]],
                                     ['string', 'x'], ['number', 5], ['undefined', undefined],
                                     ['date', new Date(0)]]) {
        try {
          results[name] = {data: await methods.classify(options)};
        } catch (error) {
          results[name] = {rejected: String(error)};
        }
      }
      return results;
    });
    for (const [name, answer] of Object.entries(answers)) {
      assert.deepEqual(answer, answers.object, name);
    }
    assert.equal(answers.object.rejected, undefined);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
