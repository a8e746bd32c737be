// Every screen fits the window without scrolling, from a small phone to a large monitor, held
// either way: nothing is cut off, nothing hides under the buttons, the bag's tiles get denser
// on small screens. A screenshot of the sorting screen and the bag at each size.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {openApp, plugin, ready, screenshot, useBrowser, useProgramOn} from './support.mjs';

const VIEWPORTS = [
  {width: 320, height: 568},
  {width: 360, height: 640},
  {width: 390, height: 844},
  {width: 844, height: 390},
  {width: 768, height: 1024},
  {width: 1280, height: 800},
  {width: 2560, height: 1440},
];

// A phone's folders; the first item shown has a long name and the longest details line.
const FILES = [
  {file: 'Screenshots/Screenshot_2022-03-01-10-10-10-123_com.example.longname.png',
   source: 'smptehdbars=s=360x780'},
  {file: 'Camera/IMG_20230519_085805.jpg', source: 'testsrc2=s=640x480'},
  {file: 'Camera/VID_20230520_101010.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
  {file: 'WhatsApp Images/IMG-20230521-WA0285.jpg', source: 'rgbtestsrc=s=480x640'},
  {file: 'Telegram/photo_2023-05-22_11-11-11.jpg', source: 'mandelbrot=s=640x480'},
  ...Array.from({length: 14}, (_, i) => ({
    file: `Camera/IMG_2023060${i % 10}_1${i % 10}0000_${i}.jpg`,
    source: i % 2 ? 'cellauto=s=480x640' : 'testsrc=s=640x360',
  })),
];

const browser = useBrowser();

// Boxes of what must be seen whole, and the facts that say whether the screen fits.
function measure(screen) {
  const box = (element) => {
    if (!element || element.closest('[hidden]')) return null;
    const r = element.getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height};
  };
  const section = document.getElementById(`screen-${screen}`);
  const root = document.scrollingElement;
  const boxes = {};
  const selectors = {
    sort: ['#count', '.filter-bar', '.card:not(.leaving)[data-depth="0"]', '.meta-name',
           '.meta-details', '#junk-button', '#undo-button', '#favorite-button', '#keep-button'],
    bag: ['#bag-title', '#bag-summary', '#delete-button', '#bag-grid'],
    stats: ['#stats-title', '.tiles', '#stats-storage', '#screen-stats > .button'],
    settings: ['#settings-title', '.settings-form'],
  }[screen];
  for (const selector of selectors) boxes[selector] = box(document.querySelector(selector));
  const details = document.querySelector('.meta-details');
  return {
    boxes,
    pageScrolls: root.scrollHeight > root.clientHeight + 1 || root.scrollWidth > root.clientWidth + 1,
    screenOverflows: section.scrollHeight > section.clientHeight + 1 ||
        section.scrollWidth > section.clientWidth + 1,
    detailsCut: details ? details.scrollWidth > details.clientWidth + 1 : false,
    window: {width: innerWidth, height: innerHeight},
    columns: new Set([...document.querySelectorAll('#bag-grid .cell')].map(
                         (cell) => Math.round(cell.getBoundingClientRect().left)))
                 .size,
  };
}

function apart(a, b) {
  return a.bottom <= b.top + 1 || b.bottom <= a.top + 1 || a.right <= b.left + 1 ||
      b.right <= a.left + 1;
}

// `scrolls`: a screen whose length grows with the library (a source per top folder) scrolls
// within itself; the page around it still must not.
function assertFits(m, label, {scrolls = false} = {}) {
  assert.equal(m.pageScrolls, false, `${label}: the page scrolls`);
  if (!scrolls) assert.equal(m.screenOverflows, false, `${label}: the screen overflows`);
  for (const [selector, b] of Object.entries(m.boxes)) {
    assert.ok(b, `${label}: ${selector} is shown`);
    assert.ok(
        b.top >= -1 && b.left >= -1 && (scrolls || b.bottom <= m.window.height + 1) &&
            b.right <= m.window.width + 1,
        `${label}: ${selector} lies inside the window (${JSON.stringify(b)})`);
  }
}

describe('screen sizes', {timeout: 300_000}, () => {
  const program =
      useProgramOn(browser, {write: (library) => writeFiles(library, FILES), open: false});
  let app;

  before(async () => {
    ({app} = program);
    const page = await openApp(browser(), app.url);
    await ready(page);
    const items = (await plugin(page, 'scan')).items;
    // The last ones in the bag, so that the first items are still there to sort.
    await plugin(page, 'setBag', {keys: items.slice(-12).map((item) => item.uri)});
    await page.context().close();
  });

  for (const viewport of VIEWPORTS) {
    const name = `${viewport.width}x${viewport.height}`;
    test(`${name}: every screen fits`, async () => {
      const page = await openApp(browser(), app.url, viewport);
      try {
        await ready(page);
        await page.locator('.card:not(.leaving)[data-depth="0"].loaded').waitFor();
        await page.locator('#meta .meta-name', {hasText: 'Screenshot_2022'}).waitFor();
        const sort = await page.evaluate(measure, 'sort');
        assertFits(sort, `${name} sort`);
        assert.equal(sort.detailsCut, false, `${name}: the details line is cut`);
        const b = sort.boxes;
        const card = b['.card:not(.leaving)[data-depth="0"]'];
        for (const button of ['#junk-button', '#undo-button', '#favorite-button', '#keep-button']) {
          assert.ok(apart(b['.meta-details'], b[button]), `${name}: the details are under ${button}`);
          assert.ok(apart(card, b[button]), `${name}: the photo is under ${button}`);
        }
        assert.ok(apart(b['.filter-bar'], card), `${name}: the filters cover the photo`);
        await screenshot(page, `viewport-${name}-sort`);

        await page.click('a[href="#bag"][data-route]');
        await page.locator('#bag-grid .cell.loaded').first().waitFor();
        await page.waitForFunction(() => [...document.querySelectorAll('#bag-grid .cell')].every(
                                       (cell) => cell.matches('.loaded, .no-preview')));
        const bag = await page.evaluate(measure, 'bag');
        assertFits(bag, `${name} bag`);
        if (viewport.width < 560)
          assert.ok(bag.columns >= 3, `${name}: ${bag.columns} columns in the bag`);
        await screenshot(page, `viewport-${name}-bag`);

        for (const screen of ['stats', 'settings']) {
          await page.click(`a[href="#${screen}"][data-route]`);
          await page.locator(`#screen-${screen}:not([hidden])`).waitFor();
          if (screen === 'stats') await page.locator('#stats-storage', {hasText: 'free of'}).waitFor();
          assertFits(await page.evaluate(measure, screen), `${name} ${screen}`,
                     {scrolls: screen === 'settings'});
        }
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });
  }
});
