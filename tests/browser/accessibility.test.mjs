// Every screen as a keyboard or a screen reader meets it, at a phone's size and a desktop's: axe
// finds nothing serious, Tab reaches every control and each shows a ring that can be seen, and
// someone who asked for reduced motion sees nothing move.
import axe from 'axe-core';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {FIRST_DAY, openApp, plugin, ready, saved, startProgram, temporaryRoot, useBrowser, useProgramOn} from './support.mjs';

const VIEWPORTS = [
  {width: 390, height: 844},
  {width: 1280, height: 800},
];
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

// The first item is a favourite video, so that the sorting screen has every control it can
// have; two sources and both kinds, so that there are toggles of each group; a photo and its
// smaller copy, so that "Review similar" has a group; and photos for the junk bag.
const FILES = [
  {file: 'Camera/VID_20230501_090000.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
  {file: 'Camera/IMG_20230502_090000.jpg', source: 'testsrc2=s=800x600'},
  {file: 'Screenshots/Screenshot_20230503-090000.png', source: 'smptehdbars=s=360x780'},
  ...Array.from({length: 4}, (_, i) => ({
                               file: `Camera/IMG_2023051${i}_090000.jpg`,
                               source: i % 2 ? 'cellauto=s=480x640' : 'rgbtestsrc=s=640x480',
                             })),
];
const COPY = 'Camera/IMG_20230502_090000-small.jpg';

function writeLibrary(library) {
  writeFiles(library, FILES);
  const original = path.join(library, FILES[1].file);
  const copy = path.join(library, COPY);
  execFileSync(
      'ffmpeg', ['-v', 'error', '-y', '-i', original, '-vf', 'scale=400:300', '-q:v', '3', copy]);
  const when = FIRST_DAY + 1.5 * 86400;
  fs.utimesSync(copy, when, when);
}

const browser = useBrowser();

async function openReady(app, viewport, {reducedMotion = 'no-preference'} = {}) {
  const page = await openApp(browser(), app.url, viewport);
  await page.emulateMedia({reducedMotion});
  await ready(page);
  await sortShown(page);
  return page;
}

async function sortShown(page) {
  await page.locator('.card:not(.leaving)[data-depth="0"].loaded').waitFor();
  await page.locator('#unfavorite-button:not([hidden])').waitFor();
}

// Each screen opened from its tab, as a person would, and waited for until it shows what it
// holds.
const SCREENS = {
  async sort(page) {
    await page.click('a[href="#sort"][data-route]');
    await sortShown(page);
  },
  async bag(page) {
    await page.click('a[href="#bag"][data-route]');
    await page.waitForFunction(() => {
      const cells = [...document.querySelectorAll('#bag-grid .cell')];
      return cells.length > 0 && cells.every((cell) => cell.matches('.loaded, .no-preview'));
    });
  },
  async review(page) {
    await page.click('a[href="#review"][data-route]');
    await page.locator('#review-position', {hasText: /^Group 1 of/}).waitFor({timeout: 60_000});
    await page.waitForFunction(
        () => [...document.querySelectorAll('#review-tiles img')].every(
            (img) => img.complete && img.naturalWidth > 0));
  },
  async stats(page) {
    await page.click('a[href="#stats"][data-route]');
    await page.locator('#stats-storage', {hasText: 'free of'}).waitFor();
  },
  async settings(page) {
    await page.click('a[href="#settings"][data-route]');
    const largest = page.locator('details.largest');
    if (!(await largest.evaluate((details) => details.open)))
      await largest.locator('summary').click();
    await page.locator('#settings-largest .largest-item').first().waitFor();
  },
};

// What a screen shows beyond itself: its dialogs, opened by the control named and closed with
// Escape, and its other modes.
const DIALOGS = {
  sort: [{name: 'junk a favourite', opener: '#junk-button', dialog: '.favorite-dialog'}],
  bag: [
    {name: 'viewer', opener: '.cell-open', dialog: '#viewer-dialog'},
    {name: 'confirmation', opener: '#delete-button', dialog: '#confirm-dialog'},
  ],
  review: [
    {name: 'zoom', opener: '.review-look', dialog: '#review-zoom'},
    {name: 'confirmation', opener: '#review-keep-best', dialog: '#review-confirm'},
    ...['similar', 'blurry'].map(
        (mode) => ({
          name: `${mode} mode`,
          opener: `.review-mode[data-mode="${mode}"]`,
          shown: `.review-mode[data-mode="${mode}"][aria-pressed="true"]`,
          async close(page) {
            await page.click('.review-mode[data-mode="duplicates"]');
            await page.locator('#review-position', {hasText: /^Group 1 of/}).waitFor();
          },
        })),
  ],
  stats: [],
  settings: [],
};

// Opens what `state` names, by a click or from the keyboard, and waits until it shows.
async function openState(page, state, {keyboard = false} = {}) {
  const opener = page.locator(state.opener).first();
  if (keyboard) {
    await opener.focus();
    await page.keyboard.press('Enter');
  } else {
    await opener.click();
  }
  await page.locator(state.dialog ? `${state.dialog}[open]` : state.shown).waitFor();
}

async function closeState(page, state) {
  if (state.close) return state.close(page);
  await page.keyboard.press('Escape');
  await page.locator(`${state.dialog}[open]`).waitFor({state: 'detached'});
}

// axe's serious and critical findings, one line each: once what moves has come to rest, or with
// `now`, at once, as the person sees the page the moment a toggle changed.
async function axeFindings(page, {now = false} = {}) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axe.source);
  return page.evaluate(async ([tags, now]) => {
    if (!now) {
      await Promise.all(document.getAnimations()
                            .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
                            .map((a) => a.finished.catch(() => {})));
    }
    const {violations} = await window.axe.run(
        document, {runOnly: {type: 'tag', values: tags}, resultTypes: ['violations']});
    return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .flatMap(
            (v) => v.nodes.map(
                (node) => `${v.id}: ${node.target.join(' ')}: ${
                    node.failureSummary.replace(/\s+/g, ' ')}`));
  }, [AXE_TAGS, now]);
}

// The consent page as the program serves it, its settings (the access was granted).
async function openConsent(app, viewport, colorScheme) {
  const page = await openApp(browser(), app.consentUrl, viewport);
  await page.emulateMedia({colorScheme});
  await page.locator('body[data-mode="settings"]').waitFor();
  return page;
}

// Runs in the page, after a press of Tab once the page has scrolled the focus into view. Notes
// where the focus is and what its ring looks like there: the ring's box, its colour, what lies
// behind it, and the boxes that would cut it off.
async function noteFocus() {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const element = document.activeElement;
  if (!element || element === document.body) return;
  const parse = (color) => {
    const m = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/.exec(color);
    return m ? {r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4]} : null;
  };
  // The colour behind `element`: the first background of it or above it that is not see-through.
  const backgroundOf = (element) => {
    for (let up = element; up; up = up.parentElement) {
      const color = parse(getComputedStyle(up).backgroundColor);
      if (color && color.a > 0.5) return color;
    }
    return parse(getComputedStyle(document.body).backgroundColor);
  };
  const describe = (element) => {
    const id = element.id ? `#${element.id}` : '';
    const classes = [...element.classList].map((name) => `.${name}`).join('');
    const value = element.localName === 'input' ? `[${element.name}=${element.value}]` : '';
    const label = element.getAttribute('aria-label') || element.textContent.trim();
    return `${element.localName}${id}${classes}${value} "${label.slice(0, 40)}"`;
  };
  const style = getComputedStyle(element);
  const width = parseFloat(style.outlineWidth) || 0;
  const offset = parseFloat(style.outlineOffset) || 0;
  const box = element.getBoundingClientRect();
  const grow = style.outlineStyle === 'none' ? 0 : width + offset;
  const ring = {
    left: box.left - grow,
    top: box.top - grow,
    right: box.right + grow,
    bottom: box.bottom + grow,
  };
  const clips = [];
  // A modal dialog lies above the page: nothing beyond the dialog itself cuts off what is in it.
  const dialog = element.closest('dialog:modal');
  for (let up = element.parentElement; up && up !== document.body;
       up = up === dialog ? null : up.parentElement) {
    const s = getComputedStyle(up);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const r = up.getBoundingClientRect();
    const left = r.left + up.clientLeft;
    const top = r.top + up.clientTop;
    clips.push({
      what: describe(up),
      left,
      top,
      right: left + up.clientWidth,
      bottom: top + up.clientHeight,
    });
  }

  window.focusTrail.push({
    element,
    what: describe(element),
    seen: element.checkVisibility({opacityProperty: true, visibilityProperty: true}) &&
        box.width > 0 && box.height > 0 && !element.closest('[aria-hidden="true"]'),
    focusVisible: element.matches(':focus-visible'),
    outline: {style: style.outlineStyle, width, color: parse(style.outlineColor)},
    // Drawn inside the element, the ring lies on the element's own background.
    behind: backgroundOf(offset + width <= 0 ? element : element.parentElement),
    ring,
    clips,
  });
}

// Runs in the page. Keeps the controls of `roots` a person can use now: shown, enabled, not hidden
// from assistive technology; of a group of radio buttons, the one Tab stops at.
function keepUsableControls(roots) {
  const selector = 'a[href], button, input, select, textarea, summary, [tabindex="0"]';
  const found = [];
  const radios = new Set();
  for (const root of roots.map((s) => document.querySelector(s)).filter(Boolean)) {
    for (const element of [root, ...root.querySelectorAll(selector)]) {
      if (!element.matches(selector)) continue;
      if (element.disabled || element.closest('[inert], [aria-hidden="true"], dialog:not([open])'))
        continue;
      const box = element.getBoundingClientRect();
      if (!element.checkVisibility({visibilityProperty: true}) || box.width === 0) continue;
      if (element.type === 'radio') {
        if (radios.has(element.name)) continue;
        radios.add(element.name);
        const group = [...document.querySelectorAll(`input[type=radio][name="${element.name}"]`)];
        found.push(group.find((radio) => radio.checked) ?? group[0]);
        continue;
      }
      found.push(element);
    }
  }
  window.usableControls = found;
}

// Tabs from the top of the page until the focus comes round again, and checks what it met: every
// control of `roots` got the focus, each showed a ring of at least 2 pixels, uncut, at 3:1
// against what lies behind it (WCAG's non-text contrast).
async function tabThrough(page, roots, label) {
  await page.evaluate(keepUsableControls, roots);
  await page.evaluate(() => {
    window.focusTrail = [];
    document.activeElement?.blur();
    window.getSelection()?.removeAllRanges();
  });
  for (let presses = 0; presses < 120; presses += 1) {
    await page.keyboard.press('Tab');
    await page.evaluate(noteFocus);
    const roundAgain = await page.evaluate(
        () => window.focusTrail.length > 1 &&
            window.focusTrail.at(-1).element === window.focusTrail[0].element);
    if (roundAgain) break;
  }
  const report = await page.evaluate(() => {
    const luminance = ({r, g, b}) => {
      const channel = (v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const contrast = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const trail = window.focusTrail;
    const reached = new Set(trail.map((entry) => entry.element));
    const problems = [];
    for (const entry of trail) {
      if (!entry.seen) problems.push(`${entry.what}: has the focus but is not seen`);
      const {style, width, color} = entry.outline;
      if (!entry.focusVisible) problems.push(`${entry.what}: not :focus-visible from the keyboard`);
      if (style === 'none' || width < 2 || !color || color.a < 1) {
        problems.push(`${entry.what}: no visible outline (${style} ${width}px)`);
        continue;
      }
      const ratio = contrast(color, entry.behind);
      if (ratio < 3) problems.push(`${entry.what}: its outline has ${ratio.toFixed(2)}:1`);
      for (const clip of entry.clips) {
        const {ring} = entry;
        if (ring.left < clip.left - 0.5 || ring.top < clip.top - 0.5 ||
            ring.right > clip.right + 0.5 || ring.bottom > clip.bottom + 0.5)
          problems.push(`${entry.what}: its outline is cut off by ${clip.what} (${
                  [ring.left, ring.top, ring.right, ring.bottom].map(Math.round)} in ${
                  [clip.left, clip.top, clip.right, clip.bottom].map(Math.round)})`);
      }
    }
    const controls = window.usableControls;
    const missed = controls.filter((control) => !reached.has(control))
                       .map((control) => control.outerHTML.slice(0, 120));
    return {problems: [...new Set(problems)], missed, controls: controls.length};
  });
  assert.deepEqual(report.missed, [], `${label}: controls Tab never reaches`);
  assert.deepEqual(report.problems, [], `${label}: focus`);
  assert.ok(report.controls > 0, `${label}: no controls found`);
}

// Runs in the page. What is moving now: every running animation and transition.
function moving() {
  return document.getAnimations()
      .filter(
          (animation) => animation.playState === 'running' &&
              animation.effect?.getComputedTiming().duration > 1)
      .map((animation) => {
        const target = animation.effect.target;
        const what = animation.transitionProperty ?? animation.animationName ?? 'script';
        return `${target?.localName}.${[...(target?.classList ?? [])].join('.')} ${what}`;
      });
}

describe('accessibility', {timeout: 600_000}, () => {
  const program = useProgramOn(browser, {write: writeLibrary, open: false});
  let app;

  before(async () => {
    ({app} = program);
    const page = await openApp(browser(), app.url);
    await ready(page);
    const items = (await plugin(page, 'scan')).items;
    const bag = items.filter((item) => /IMG_2023051[0-2]/.test(item.name));
    await plugin(page, 'setBag', {keys: bag.map((item) => item.uri)});
    const first = items.find((item) => item.name.startsWith('VID_'));
    await plugin(page, 'setFavorite', {uris: [first.uri], value: true});
    await page.reload();
    await ready(page);
    await sortShown(page);
    await saved(page);
    await page.context().close();
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`${size}: axe finds nothing serious on any screen or dialog`, async () => {
      const page = await openReady(app, viewport);
      try {
        const findings = [];
        for (const [screen, show] of Object.entries(SCREENS)) {
          await show(page);
          findings.push(...(await axeFindings(page)).map((line) => `${screen}: ${line}`));
          for (const state of DIALOGS[screen]) {
            await openState(page, state);
            // A mode is a toggle: its colours must be readable the moment it changes.
            findings.push(...(await axeFindings(page, {now: !state.dialog}))
                              .map((line) => `${screen}, ${state.name}: ${line}`));
            await closeState(page, state);
          }
        }
        assert.deepEqual(findings, []);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });

    test(`${size}: axe finds nothing serious on the consent page, light or dark`, async () => {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openConsent(app, viewport, colorScheme);
        try {
          assert.deepEqual(await axeFindings(page), [], colorScheme);
          // The albums as they show when a limited access is chosen.
          await page.check('input[name="level"][value="limited"]');
          assert.deepEqual(await axeFindings(page), [], `${colorScheme}, limited`);
          assert.deepEqual(page.errors, []);
        } finally {
          await page.context().close();
        }
      }
    });

    test(`${size}: Tab reaches every control of every screen, each with a ring`, async () => {
      const page = await openReady(app, viewport);
      try {
        for (const [screen, show] of Object.entries(SCREENS)) {
          await show(page);
          await tabThrough(page, ['.skip', '.topbar', `#screen-${screen}`], `${size} ${screen}`);
          // Each dialog opened from the keyboard, and gone through within itself.
          for (const state of DIALOGS[screen].filter((s) => s.dialog)) {
            await openState(page, state, {keyboard: true});
            await tabThrough(page, [state.dialog], `${size} ${screen}, ${state.name}`);
            await closeState(page, state);
          }
        }
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });

    test(`${size}: Tab reaches every control of the consent page, each with a ring`, async () => {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openConsent(app, viewport, colorScheme);
        try {
          await page.check('input[name="level"][value="limited"]');
          await tabThrough(page, ['main'], `${size} consent, ${colorScheme}`);
        } finally {
          await page.context().close();
        }
      }
    });
  }

  describe('reduced motion', () => {
    // A key, a drag and an undo on the sorting screen, a hover and the other screens: after
    // each, whatever still moves on the page.
    async function movesAfterEachStep(page) {
      const seen = {};
      const look = async (step) => {
        seen[step] = await page.evaluate(moving);
      };
      await page.keyboard.press('ArrowRight');
      await look('keep by key');
      await page.locator('.card.leaving').waitFor({state: 'detached'});
      await page.keyboard.press('Control+Z');
      await look('undo');
      await sortShown(page);
      const box = await page.locator('.card:not(.leaving)[data-depth="0"]').boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 30, y, {steps: 3});
      await page.mouse.up();
      await look('drag let go short');
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + box.width, y + 10, {steps: 8});
      await page.mouse.up();
      await look('keep by drag');
      await page.locator('.card.leaving').waitFor({state: 'detached'});
      await page.keyboard.press('Control+Z');
      await sortShown(page);
      await page.hover('#keep-button');
      await look('hover');
      for (const [screen, show] of Object.entries(SCREENS)) {
        if (screen === 'sort') continue;
        await show(page);
        await look(screen);
      }
      await SCREENS.sort(page);
      await saved(page);
      return seen;
    }

    test('nothing moves for someone who asked for reduced motion', async () => {
      const page = await openReady(app, VIEWPORTS[1], {reducedMotion: 'reduce'});
      try {
        const seen = await movesAfterEachStep(page);
        const moved = Object.entries(seen).filter(([, list]) => list.length > 0);
        assert.deepEqual(Object.fromEntries(moved), {});
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });

    // The same steps do move the page otherwise: what the test above looks at is there to see.
    test('the same steps move the page without that wish', async () => {
      const page = await openReady(app, VIEWPORTS[1]);
      try {
        const seen = await movesAfterEachStep(page);
        for (const step of ['keep by key', 'keep by drag', 'undo'])
          assert.ok(seen[step].some((what) => /card/.test(what)), `${step}: ${seen[step]}`);
      } finally {
        await page.context().close();
      }
    });
  });
});

// Before the library may be seen: the app's "Allow access" screen, asking and then waiting, and the
// consent page's question, with its albums, in both themes.
describe('accessibility before access is given', {timeout: 300_000}, () => {
  let root;
  let app;

  before(async () => {
    root = temporaryRoot();
    writeLibrary(path.join(root, 'library'));
    app = await startProgram(root, 'prompt');
  });

  after(async () => {
    await app?.stop();
    if (root) fs.rmSync(root, {recursive: true, force: true});
  });

  for (const viewport of VIEWPORTS) {
    const size = `${viewport.width}x${viewport.height}`;

    test(`${size}: the access screen and the consent question`, async () => {
      const page = await openApp(browser(), app.url, viewport);
      try {
        const roots = ['.skip', '.topbar', '#screen-access'];
        await page.locator('#screen-access:not([hidden]) #access-primary').waitFor();
        assert.deepEqual(await axeFindings(page), [], `${size} access`);
        await tabThrough(page, roots, `${size} access`);
        await page.click('#access-primary');
        await page.locator('#access-wait:not([hidden])').waitFor();
        assert.deepEqual(await axeFindings(page), [], `${size} access, waiting`);
        await tabThrough(page, roots, `${size} access, waiting`);

        // A page of its own for each theme: the consent page keeps its token out of the address,
        // so going to the address again would only move within the page.
        for (const colorScheme of ['light', 'dark']) {
          const consent = await page.context().newPage();
          consent.errors = [];
          consent.on('pageerror', (error) => consent.errors.push(error.message));
          await consent.emulateMedia({colorScheme});
          await consent.goto(app.consentUrl);
          await consent.locator('body[data-mode="prompt"]').waitFor();
          const label = `${size} consent question, ${colorScheme}`;
          assert.deepEqual(await axeFindings(consent), [], label);
          await tabThrough(consent, ['main'], label);
          await consent.click('#choose-albums');
          await consent.locator('body[data-mode="prompt-albums"]').waitFor();
          assert.deepEqual(await axeFindings(consent), [], `${label}, albums`);
          await tabThrough(consent, ['main'], `${label}, albums`);
          assert.deepEqual(consent.errors, []);
          await consent.close();
        }
        assert.deepEqual(page.errors, []);
      } finally {
        await page.context().close();
      }
    });
  }
});
