// What the sorting screen counts and shows: one count (left to sort of what the filters show)
// that a reload does not change, sources and kinds as two groups of toggles, and favourites:
// up stars and moves on, a favourite goes in the bag only when the person says so again.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';

import {writeFiles} from './media.mjs';
import {
  currentName,
  plugin,
  ready,
  saved,
  screenshot,
  useBrowser,
  useProgramOn,
} from './support.mjs';

const FILES = [
  {file: 'Camera/IMG_0001.jpg', source: 'testsrc2=s=640x480'},
  {file: 'Camera/IMG_0002.jpg', source: 'mandelbrot=s=640x480'},
  {file: 'Camera/VID_0003.mp4', source: 'testsrc2=s=320x240:d=1:r=10', video: true},
  {file: 'Screenshots/Screenshot_20230504-101010.png', source: 'smptehdbars=s=360x640'},
  {file: 'WhatsApp Images/IMG-20230505-WA0001.jpg', source: 'rgbtestsrc=s=480x640'},
];

const browser = useBrowser();

describe('the sorting screen', {timeout: 180_000}, () => {
  const program = useProgramOn(browser, {write: (library) => writeFiles(library, FILES)});
  let app;
  let page;

  const chip = (group, key) => page.locator(
      group === 'source' ? `#filters .chip[data-source="${key}/"]` : `#kinds .chip[data-kind="${key}"]`);
  const chipCount = async (group, key) => chip(group, key).locator('.chip-count').textContent();
  const currentUri = () =>
      page.locator('.card:not(.leaving)[data-depth="0"]').getAttribute('data-uri');
  const isFavorite = (uri, value) => page.waitForFunction(
      async ([u, v]) => (await window.Bridge.plugins.DedoDurur.isFavorite({uri: u})).favorite === v,
      [uri, value], {polling: 100});

  async function reload(hash = '#sort') {
    await page.goto(new URL(`/${hash}`, app.url).href);
    await page.reload();
    await ready(page);
  }

  before(() => {
    ({app, page} = program);
  });

  test('one count, the same before and after a reload, and chips that count down', async () => {
    await page.locator('#count', {hasText: '5 left to sort of 5 items shown'}).waitFor();
    assert.equal(await page.locator('#bag-badge').isVisible(), false, 'an empty bag shows no 0');
    assert.equal(await chipCount('source', 'Camera'), '3');
    assert.equal(await chipCount('kind', 'image'), '4');
    const first = await currentName(page);
    await page.keyboard.press('ArrowLeft');
    await page.locator('#count', {hasText: '4 left to sort of 5 items shown'}).waitFor();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    assert.equal(first, 'IMG_0001.jpg');
    assert.equal(await chipCount('source', 'Camera'), '2');
    assert.equal(await chipCount('kind', 'image'), '3');
    await saved(page);
    await reload();
    await page.locator('#count', {hasText: '4 left to sort of 5 items shown'}).waitFor();
    assert.equal(await chipCount('source', 'Camera'), '2');
    await plugin(page, 'setBag', {keys: []});
    await reload();
    await page.locator('#count', {hasText: '5 left to sort of 5 items shown'}).waitFor();
    assert.equal(await page.locator('#bag-badge').isVisible(), false);
  });

  // Each case starts with everything shown and turns off the toggles listed.
  const cases = [
    {off: [], count: '5 left to sort of 5 items shown', current: 'IMG_0001.jpg'},
    {off: ['source:Camera', 'source:Screenshots', 'source:WhatsApp'], reason: 'nothing-selected',
     title: 'Nothing is selected', screenshot: 'filters-no-source'},
    {off: ['kind:image'], count: '1 left to sort of 1 item shown', current: 'VID_0003.mp4'},
    {off: ['kind:image', 'kind:video'], reason: 'nothing-selected', title: 'Nothing is selected'},
    {off: ['source:Camera', 'source:WhatsApp', 'kind:image'], reason: 'no-match',
     title: 'Nothing matches'},
    {off: ['source:Camera', 'source:Screenshots'], count: '1 left to sort of 1 item shown',
     current: 'IMG-20230505-WA0001.jpg'},
  ];
  for (const c of cases) {
    test(`filters with ${c.off.join(', ') || 'nothing'} off`, async () => {
      await plugin(page, 'setSettings', {settings: {}});
      await reload();
      for (const toggle of c.off) {
        const [group, key] = toggle.split(':');
        await chip(group, key).click();
        await chip(group, key).and(page.locator('[aria-pressed="false"]')).waitFor();
      }
      if (c.count) {
        await page.locator('#count', {hasText: c.count}).waitFor();
        assert.equal(await currentName(page), c.current);
      } else {
        await page.locator(`#sort-empty[data-reason="${c.reason}"]`).waitFor();
        assert.equal(await page.locator('#sort-empty h2').textContent(), c.title);
        assert.equal(await page.locator('#count').textContent(), 'Nothing shown');
      }
      await saved(page);
      // The choice is kept: a reload shows the same.
      await reload();
      if (c.count)
        await page.locator('#count', {hasText: c.count}).waitFor();
      else
        await page.locator(`#sort-empty[data-reason="${c.reason}"]`).waitFor();
      if (c.screenshot) await screenshot(page, c.screenshot);
      assert.deepEqual(page.errors, []);
    });
  }

  test('all sorted names what the toggles still hide', async () => {
    await plugin(page, 'setSettings', {settings: {}});
    await reload();
    await chip('kind', 'image').click();
    await page.locator('#count', {hasText: '1 left to sort of 1 item shown'}).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.locator('#sort-empty[data-reason="sorted"]').waitFor();
    assert.equal(
        await page.locator('#sort-empty p').textContent(),
        '4 photos are hidden by the Photos toggle.');
    // A source turned off as well: what both hide counts under neither, as on the toggles.
    await chip('source', 'WhatsApp').click();
    await chip('source', 'WhatsApp').and(page.locator('[aria-pressed="false"]')).waitFor();
    // The toggle shows as pressed at once; the counts follow once the library has answered.
    await page.locator('#sort-empty p', {hasText: '3 photos are hidden by the Photos toggle.'})
        .waitFor();
    assert.equal(
        await page.locator('#sort-empty p').textContent(),
        '3 photos are hidden by the Photos toggle.');
    await page.keyboard.press('Control+z');
    await page.locator('#count', {hasText: '1 left to sort of 1 item shown'}).waitFor();
    await plugin(page, 'setSettings', {settings: {}});
    await saved(page);
  });

  test('up stars and moves on, and undo takes both back', async () => {
    await plugin(page, 'setSettings', {settings: {}});
    await reload();
    const uri = await currentUri();
    const name = await currentName(page);
    await page.keyboard.press('ArrowUp');
    await page.locator('#meta .meta-name', {hasNotText: name}).waitFor();
    await isFavorite(uri, true);
    assert.equal(await page.locator('#bag-badge').isVisible(), false, 'kept, not junked');
    await page.keyboard.press('Control+z');
    await page.locator('#meta .meta-name', {hasText: name}).waitFor();
    assert.equal(await currentUri(), uri);
    await isFavorite(uri, false);
    await page.keyboard.press('Control+Shift+z');
    await page.locator('#meta .meta-name', {hasNotText: name}).waitFor();
    await isFavorite(uri, true);
    await page.keyboard.press('Control+z');
    await isFavorite(uri, false);
    assert.deepEqual(page.errors, []);
  });

  test('junking a favourite asks first; the bag marks it; a second control clears it', async () => {
    await plugin(page, 'setSettings', {settings: {}});
    await reload();
    const uri = await currentUri();
    const name = await currentName(page);
    await plugin(page, 'setFavorite', {uris: [uri], value: true});
    await reload();
    const unfavorite = page.locator('#unfavorite-button');
    await unfavorite.waitFor();
    await unfavorite.click();
    await isFavorite(uri, false);
    await page.keyboard.press('Control+z');  // the clearing is undone
    await unfavorite.waitFor();
    await isFavorite(uri, true);

    const ask = page.locator('dialog.favorite-dialog');
    await page.keyboard.press('ArrowLeft');
    await ask.waitFor();
    assert.match(await ask.textContent(), /is a favourite — put it in the bag anyway\?/);
    await screenshot(page, 'sort-junk-favourite');
    await ask.locator('button[value="cancel"]').click();
    await ask.waitFor({state: 'detached'});
    assert.equal(await currentUri(), uri, 'a favourite not confirmed stays');
    assert.equal(await page.locator('#bag-badge').isVisible(), false);

    await page.keyboard.press('ArrowLeft');
    await ask.locator('button[value="junk"]').click();
    await page.locator('#meta .meta-name', {hasNotText: name}).waitFor();
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    await page.keyboard.press('Control+z');
    await page.locator('#meta .meta-name', {hasText: name}).waitFor();
    await page.keyboard.press('ArrowLeft');  // asked once: the second time it goes
    await page.locator('#bag-badge', {hasText: '1'}).waitFor();
    assert.equal(await ask.count(), 0);

    await page.goto(new URL('/#bag', app.url).href);
    const cell = page.locator(`#bag-grid .cell[data-uri="${uri}"]`);
    await cell.locator('.cell-favorite').waitFor();
    await screenshot(page, 'bag-favourite');
    await plugin(page, 'setBag', {keys: []});
    await plugin(page, 'setFavorite', {uris: [uri], value: false});
    assert.deepEqual(page.errors, []);
  });
});
