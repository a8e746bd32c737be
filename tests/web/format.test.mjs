// How sizes, durations, counts, dates and labels read on screen. Counts and dates follow the
// browser's locale, so those cases run in a child process with the locale and zone set.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {describe, test} from 'node:test';

import {formatBytes, formatDuration, labelName} from '../../web/js/format.js';

const FORMAT_MODULE = new URL('../../web/js/format.js', import.meta.url).href;

describe('sizes', () => {
  test('decimal units, one decimal below 100 and none above', () => {
    const cases = [
      [0, '0 B'],
      [1, '1 B'],
      [999, '999 B'],
      [1000, '1.0 kB'],
      [1049, '1.0 kB'],
      [1050, '1.1 kB'],
      [1536, '1.5 kB'],
      [99_900, '99.9 kB'],
      [100_000, '100 kB'],
      [999_499, '999 kB'],
      [1_000_000, '1.0 MB'],
      [4_700_000_000, '4.7 GB'],
      [1e12, '1.0 TB'],
      [1e15, '1.0 PB'],
      // The largest unit holds whatever is above it.
      [2e18, '2,000 PB'],
    ];
    for (const [bytes, text] of cases) assert.equal(formatBytes(bytes), text, `${bytes}`);
  });

  test('what is not a size reads as nothing', () => {
    for (const bytes of [-1, -5000, NaN, undefined, null, 'abc', {}]) {
      assert.equal(formatBytes(bytes), '0 B', `${bytes}`);
    }
    assert.equal(formatBytes('2048'), '2.0 kB');
  });
});

describe('durations', () => {
  test('minutes and seconds, with hours past the hour', () => {
    const cases = [
      [0, '0:00'],
      [499, '0:00'],
      [500, '0:01'],
      [9_000, '0:09'],
      [59_499, '0:59'],
      [59_500, '1:00'],
      [61_000, '1:01'],
      [600_000, '10:00'],
      [3_599_000, '59:59'],
      [3_600_000, '1:00:00'],
      [3_661_000, '1:01:01'],
      [36_000_000 + 59 * 60_000, '10:59:00'],
    ];
    for (const [ms, text] of cases) assert.equal(formatDuration(ms), text, `${ms} ms`);
  });

  test('what is not a duration reads as none', () => {
    for (const ms of [-1000, NaN, undefined, null, 'x']) {
      assert.equal(formatDuration(ms), '0:00', `${ms}`);
    }
  });
});

test('labels drop their trailing slash, and no label reads as Other', () => {
  const cases = [
    ['WhatsApp/', 'WhatsApp'],
    ['Camera', 'Camera'],
    ['Trips/2023/', 'Trips/2023'],
    ['', 'Other'],
    [null, 'Other'],
    [undefined, 'Other'],
  ];
  for (const [label, text] of cases) assert.equal(labelName(label), text, `${label}`);
});

// Runs `expression` (with the module's exports in scope) in a node process whose locale and
// time zone are `locale` and `zone`, and returns its value.
function inLocale(locale, zone, expression) {
  const script = `import * as f from '${FORMAT_MODULE}';
    const {formatBytes, formatCount, formatPercent, plural, formatDate} = f;
    process.stdout.write(JSON.stringify(${expression}));`;
  const output = execFileSync(process.execPath, ['--input-type=module', '-e', script], {
    env: {...process.env, LC_ALL: locale, LANG: locale, TZ: zone},
    encoding: 'utf8',
  });
  return JSON.parse(output);
}

describe('in the browser\'s locale', () => {
  const MAY_1_0905_UTC = Date.UTC(2023, 4, 1, 9, 5);
  const cases = [
    {
      locale: 'en_US.UTF-8',
      counts: ['0', '999', '1,000', '1,234,567'],
      plurals: ['0 photos', '1 photo', '2 photos', '1,000 photos'],
      sizes: ['999 B', '1.5 kB', '4.7 GB', '2,000 PB'],
      percents: ['0%', '42%', '100%'],
      date: 'May 1, 2023, 9:05 AM',
    },
    {
      locale: 'de_DE.UTF-8',
      counts: ['0', '999', '1.000', '1.234.567'],
      plurals: ['0 photos', '1 photo', '2 photos', '1.000 photos'],
      sizes: ['999 B', '1,5 kB', '4,7 GB', '2.000 PB'],
      percents: ['0 %', '42 %', '100 %'],
      date: '01.05.2023, 09:05',
    },
  ];
  for (const {locale, counts, plurals, sizes, percents, date} of cases) {
    test(`counts, plurals, sizes, percents and dates in ${locale}`, () => {
      const got = inLocale(locale, 'UTC', `{
        counts: [0, 999, 1000, 1234567].map(formatCount),
        plurals: [0, 1, 2, 1000].map((n) => plural(n, 'photo', 'photos')),
        sizes: [999, 1536, 4.7e9, 2e18].map(formatBytes),
        percents: [0, 0.429, 1].map(formatPercent),
        date: formatDate(${MAY_1_0905_UTC}),
      }`);
      // ICU puts a narrow no-break space before AM; the screen shows it as a space.
      got.date = got.date.replace(/[\u202f\u00a0]/g, ' ');
      got.percents = got.percents.map((text) => text.replace(/[\u202f\u00a0]/g, ' '));
      assert.deepEqual(got, {counts, plurals, sizes, percents, date});
    });
  }

  test('dates are local times', () => {
    const got = inLocale('en_US.UTF-8', 'Asia/Tokyo', `formatDate(${MAY_1_0905_UTC})`);
    assert.equal(got.replace(/[\u202f\u00a0]/g, ' '), 'May 1, 2023, 6:05 PM');
  });

  test('a missing or impossible date reads as unknown', () => {
    const got = inLocale('en_US.UTF-8', 'UTC', `[0, -1, NaN, Infinity, undefined, null, '1000']
        .map(formatDate)`);
    assert.deepEqual(got, Array(7).fill('Unknown date'));
  });
});
