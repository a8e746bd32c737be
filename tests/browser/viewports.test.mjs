// Every screen fits the window, from a small phone to a large monitor, held either way, with the
// names and details a real roll has (long, not in ASCII, many sources): nothing seen leaves the
// window, no two controls lie on each other, no text lies under a control, and no symbol needs
// a font the system may lack. A screenshot of each screen at each size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {
  openApp,
  plugin,
  ready,
  saved,
  screenshot,
  startProgram,
  temporaryRoot,
  useBrowser,
  useProgramOn,
  writeLibrary,
} from './support.mjs';

const VIEWPORTS = [
  {width: 320, height: 568},
  {width: 390, height: 844},
  {width: 844, height: 390},
  {width: 568, height: 320},
  {width: 768, height: 1024},
  {width: 1280, height: 800},
  {width: 2560, height: 1440},
];

const LONG_NAME = 'Снимок экрана 2023-05-06 в 10.00.00 — очень длинное имя файла.png';
// A phone's folders; the first item shown has the longest name, a favourite, so that every
// control of the sorting screen is there.
const FILES = [
  {file: `Снимки экрана/${LONG_NAME}`, source: 'smptehdbars=s=360x780'},
  {
    file: 'Camera/IMG_20230519_085805_HDR_portrait_mode_edited_final(3).jpg',
    source: 'testsrc2=s=640x480'
  },
  {file: 'Download/Überweisung_Bestätigung.jpg', source: 'cellauto=s=480x640'},
  // A copy of the Camera photo above, for a group on the review screen.
  {
    file: 'Download/IMG_20230519_085805_HDR_portrait_mode_edited_final(3) (1).jpg',
    source: 'testsrc2=s=640x480'
  },
  {file: 'Camera/VID_20230520_101010.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
  {file: 'WhatsApp Images/IMG-20230521-WA0285.jpg', source: 'rgbtestsrc=s=480x640'},
  {file: 'Telegram/photo_2023-05-22_11-11-11.jpg', source: 'mandelbrot=s=640x480'},
  {
    file: 'Screen recordings/Screen_Recording_20230523-121212.mp4',
    source: 'testsrc=s=320x640:d=1:r=10',
    video: true
  },
  ...Array.from({length: 12}, (_, i) => ({
    file: `Camera/IMG_2023060${i % 10}_1${i % 10}0000_${i}.jpg`,
    source: i % 2 ? 'cellauto=s=480x640' : 'testsrc=s=640x360',
  })),
];

const browser = useBrowser();

// Runs in the page. Every element that shows (not hidden, not transparent, not scrolled out of
// its scrolling box) with its box cut to what its scrolling boxes let through; the controls among
// them; and the text, line by line. A control over a picture of its own (the bag's tile, the
// review's photo that zooms) is the tile, not a control.
function measure({selectors, document: isDocument}) {
  const roots = selectors.map((selector) => document.querySelector(selector));
  const clipOf = (element) => {
    let box = {left: -Infinity, top: -Infinity, right: Infinity, bottom: Infinity};
    // The page's own boxes are the window: what they cut off has left it.
    for (let up = element.parentElement; up && up !== document.body; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const r = up.getBoundingClientRect();
      box = {
        left: Math.max(box.left, r.left),
        top: Math.max(box.top, r.top),
        right: Math.min(box.right, r.right),
        bottom: Math.min(box.bottom, r.bottom),
      };
    }
    return box;
  };
  const cut = (r, clip) => {
    const box = {
      left: Math.max(r.left, clip.left),
      top: Math.max(r.top, clip.top),
      right: Math.min(r.right, clip.right),
      bottom: Math.min(r.bottom, clip.bottom),
    };
    return box.right - box.left > 0.5 && box.bottom - box.top > 0.5 ? box : null;
  };
  const seen = (element) =>
      element.checkVisibility({opacityProperty: true, visibilityProperty: true}) &&
      !element.closest('.visually-hidden, .leaving, [aria-hidden="true"].card');
  const describe = (element) => {
    const id = element.id ? `#${element.id}` : '';
    const classes = [...element.classList].map((name) => `.${name}`).join('');
    const text = element.textContent.trim().slice(0, 30);
    return `${element.localName}${id}${classes}${text ? ` "${text}"` : ''}`;
  };
  // Dingbats and emoji: many system fonts have none, and show a box in their place.
  const dingbat = /[\u2300-\u23ff\u2600-\u27bf\u2b00-\u2bff\u{1f000}-\u{1faff}]/u;
  const symbols = [];
  const outside = [];
  const controls = [];
  const texts = [];
  for (const root of roots) {
    for (const element of [root, ...root.querySelectorAll('*')]) {
      if (!seen(element)) continue;
      const box = cut(element.getBoundingClientRect(), clipOf(element));
      if (!box) continue;
      if (box.left < -1 || box.top < -1 || box.right > innerWidth + 1 ||
          (!isDocument && box.bottom > innerHeight + 1))
        outside.push({what: describe(element), box});
      if (element.matches('button:not(.cell-open, .review-look), a[href], input, select, textarea'))
        controls.push({element, what: describe(element), box});
      for (const pseudo of ['::before', '::after']) {
        const content = getComputedStyle(element, pseudo).content;
        if (dingbat.test(content)) symbols.push(`${describe(element)}${pseudo} ${content}`);
      }
      for (const node of element.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE || !node.textContent.trim()) continue;
        if (dingbat.test(node.textContent)) symbols.push(node.textContent.trim());
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          const lineBox = cut(line, clipOf(node));
          if (lineBox)
            texts.push(
                {element, what: `text "${node.textContent.trim().slice(0, 30)}"`, box: lineBox});
        }
      }
    }
  }
  const meets = (a, b) =>
      a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
  const related = (a, b) => a.contains(b) || b.contains(a);
  const overlaps = [];
  for (let i = 0; i < controls.length; i += 1) {
    for (let j = i + 1; j < controls.length; j += 1) {
      const [a, b] = [controls[i], controls[j]];
      if (!related(a.element, b.element) && meets(a.box, b.box))
        overlaps.push(`${a.what} on ${b.what}`);
    }
  }
  for (const text of texts) {
    for (const control of controls) {
      if (!related(text.element, control.element) && meets(text.box, control.box))
        overlaps.push(`${text.what} under ${control.what}`);
    }
  }
  const root = document.scrollingElement;
  return {
    outside,
    overlaps,
    symbols,
    pageScrolls: (!isDocument && root.scrollHeight > root.clientHeight + 1) ||
        root.scrollWidth > root.clientWidth + 1,
    controls: controls.length,
    columns: new Set([...document.querySelectorAll('#bag-grid .cell')].map(
                         (cell) => Math.round(cell.getBoundingClientRect().left)))
                 .size,
  };
}

// `document`: a page read top to bottom (the consent page), which may scroll down but not across.
async function assertFits(page, screen, label,
                          {selectors = ['.topbar', `#screen-${screen}`], document = false, controls = 4} = {}) {
  const m = await page.evaluate(measure, {selectors, document});
  assert.equal(m.pageScrolls, false, `${label}: the page scrolls`);
  assert.deepEqual(m.outside, [], `${label}: outside the window`);
  assert.deepEqual(m.overlaps, [], `${label}: on each other`);
  assert.deepEqual(m.symbols, [], `${label}: symbols a font may lack`);
  assert.ok(m.controls >= controls, `${label}: ${m.controls} controls measured`);
  return m;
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
    const last = items.filter((item) => /IMG_2023060/.test(item.name));
    await plugin(page, 'setBag', {keys: last.map((item) => item.uri)});
    // A favourite on screen, with its "Remove favourite" control (up stars and moves on).
    const first = items.find((item) => item.name.startsWith('Снимок экрана'));
    await plugin(page, 'setFavorite', {uris: [first.uri], value: true});
    await page.reload();
    await ready(page);
    await page.locator('#meta .meta-name', {hasText: 'Снимок экрана'}).waitFor();
    await page.locator('#unfavorite-button:not([hidden])').waitFor();
    await saved(page);
    await page.context().close();
  });

  for (const viewport of VIEWPORTS) {
    const name = `${viewport.width}x${viewport.height}`;
    test(`${name}: every screen fits`, async () => {
      const page = await openApp(browser(), app.url, viewport);
      try {
        await ready(page);
        await page.locator('.card:not(.leaving)[data-depth="0"].loaded').waitFor();
        await page.locator('#meta .meta-name', {hasText: 'Снимок экрана'}).waitFor();
        await page.locator('#unfavorite-button:not([hidden])').waitFor();
        await screenshot(page, `viewport-${name}-sort`);
        await assertFits(page, 'sort', `${name} sort`);
        // The next one, with no favourite button beside its name.
        await page.keyboard.press('ArrowRight');
        await page.locator('#unfavorite-button').waitFor({state: 'hidden'});
        await page.locator('.card:not(.leaving)[data-depth="0"].loaded').waitFor();
        await page.locator('.card.leaving').waitFor({state: 'detached'});
        await assertFits(page, 'sort', `${name} sort, second item`);
        await page.keyboard.press('Control+Z');
        await page.locator('#meta .meta-name', {hasText: 'Снимок экрана'}).waitFor();

        await page.click('a[href="#bag"][data-route]');
        await page.waitForFunction(
            () => document.querySelectorAll('#bag-grid .cell').length > 0 &&
                [...document.querySelectorAll('#bag-grid .cell')].every(
                    (cell) => cell.matches('.loaded, .no-preview')));
        await screenshot(page, `viewport-${name}-bag`);
        const bag = await assertFits(page, 'bag', `${name} bag`);
        if (viewport.width < 560)
          assert.ok(bag.columns >= 3, `${name}: ${bag.columns} columns in the bag`);

        for (const screen of ['stats', 'settings']) {
          await page.click(`a[href="#${screen}"][data-route]`);
          await page.locator(`#screen-${screen}:not([hidden])`).waitFor();
          if (screen === 'stats') await page.locator('#stats-storage', {hasText: 'free of'}).waitFor();
          await screenshot(page, `viewport-${name}-${screen}`);
          await assertFits(page, screen, `${name} ${screen}`);
        }

        await page.click('a[href="#review"][data-route]');
        await page.locator('#review-progress[data-running="false"]').waitFor();
        await page.waitForFunction(() => {
          const images = [...document.querySelectorAll('#review-tiles .review-tile img')];
          return images.length >= 2 && images.every((image) => image.complete && image.naturalWidth);
        });
        await screenshot(page, `viewport-${name}-review`);
        await assertFits(page, 'review', `${name} review`);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });
  }
});

describe('the consent page at every size', {timeout: 300_000}, () => {
  let root;
  let app;
  let page;
  let consent;

  before(async () => {
    root = temporaryRoot();
    const library = path.join(root, 'library');
    writeLibrary(library);
    // Albums with long names, not in ASCII, for the album list.
    for (const album of ['Снимки экрана', 'WhatsApp Images', 'Überweisungen und Bestätigungen']) {
      fs.mkdirSync(path.join(library, album));
      fs.copyFileSync(path.join(library, 'Camera', 'IMG_0001.jpg'),
                      path.join(library, album, 'IMG.jpg'));
    }
    app = await startProgram(root, 'prompt');
    page = await openApp(browser(), app.url);
    await page.click('#access-primary');
    consent = await page.context().newPage();
    consent.errors = [];
    consent.on('pageerror', (error) => consent.errors.push(error.message));
    await consent.goto(app.consentUrl);
    await consent.locator('body[data-mode="prompt"]').waitFor();
  });

  after(async () => {
    await page?.context().close();
    await app?.stop();
    if (root) fs.rmSync(root, {recursive: true, force: true});
  });

  for (const mode of ['prompt', 'prompt-albums']) {
    test(`${mode}: fits every size`, async () => {
      if (mode === 'prompt-albums') {
        await consent.click('#choose-albums');
        await consent.locator('body[data-mode="prompt-albums"]').waitFor();
      }
      for (const viewport of VIEWPORTS) {
        const name = `${viewport.width}x${viewport.height}`;
        await consent.setViewportSize(viewport);
        await screenshot(consent, `viewport-${name}-consent-${mode}`);
        await assertFits(consent, 'consent', `${name} consent ${mode}`,
                         {selectors: ['body'], document: true, controls: 3});
      }
      assert.deepEqual(consent.errors, []);
    });
  }
});
