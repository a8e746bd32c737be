// The session: the library a page at a time in the order chosen, the window of what is left to
// sort under the filters, the counts the screen shows (from the catalog), and the writes each
// decision, undo and deletion makes, in order.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {bridge, FakeCatalog, settle, storage, useFreshStandIns} from './stand_ins.mjs';

const {Session, PAGE_SIZE_KEY} = await import('../../web/js/session.js');

// In the order the catalog took them in, which is not date order: two share a date, one has
// none. The folder source of ph://4 is the catalog's.
const ITEMS = [
  {uri: 'ph://3', path: 'WhatsApp/', source: 'WhatsApp/', type: 'image', taken: 3000, size: 300},
  {uri: 'ph://1', path: 'Camera/', source: 'Camera/', type: 'image', taken: 1000, size: 100},
  {uri: 'ph://2', path: 'Camera/', source: 'Camera/', type: 'video', taken: 2000, size: 200},
  {uri: 'ph://4', path: 'Camera/', source: 'Holidays/', type: 'image', taken: 2000, size: 400},
  {uri: 'ph://5', path: 'Screenshots/', source: 'Screenshots/', type: 'image', size: 500},
];
const DATE_ORDER = ['ph://5', 'ph://1', 'ph://2', 'ph://4', 'ph://3'];
const WRITES = ['setBag', 'updateKept', 'addStats', 'setSettings'];

const uris = (items) => items.map((item) => item.uri);
// The statistics deltas' ids are checked once, then left out.
const writes = () => bridge.calls.filter((call) => WRITES.includes(call.method)).map((call) => {
  if (call.method !== 'addStats') return [call.method, call.options];
  const {id, ...delta} = call.options;
  assert.match(id, /^[0-9a-f-]{32,36}$/);
  return [call.method, delta];
});

// A session loaded from the plugin's answers over `catalog` (ITEMS by default); `answers`
// replaces any of them (a function throws to make the call fail).
async function loaded(answers = {}, catalog = new FakeCatalog(ITEMS)) {
  catalog.install();
  const defaults = {
    getBag: () => ({keys: []}),
    getKept: () => ({keys: []}),
    getSettings: () => ({}),
    setFavorite: () => ({ok: true}),
  };
  for (const [method, answer] of Object.entries({...defaults, ...answers})) {
    bridge.on(method, typeof answer === 'function' ? answer : () => answer);
  }
  for (const method of WRITES) bridge.on(method, () => ({}));
  // The bag as the program holds it: the session sends changes, applied to what it holds.
  let bag = answers.getBag?.keys || [];
  if (typeof answers.getBag !== 'function') bridge.on('getBag', () => ({keys: bag}));
  if (!answers.setBag) {
    bridge.on('setBag', ({keys}) => {
      bag = keys;
      return {};
    });
  }
  const session = new Session();
  await session.load();
  await session.countsLoaded;
  return session;
}

useFreshStandIns();

describe('loading', () => {
  test('items in date order, equal dates in catalog order, undated first', async () => {
    const session = await loaded();
    assert.deepEqual(uris(session.queue), DATE_ORDER);
    assert.equal(session.current().uri, 'ph://5');
    assert.deepEqual(uris(session.upcoming(2)), ['ph://1', 'ph://2']);
    assert.equal(session.sourceOf(session.byUri.get('ph://4')), 'Holidays/');
    assert.deepEqual(bridge.calls.find((c) => c.method === 'Library.page').options,
                     {order: 'oldest', excluded: [], kinds: ['image', 'video'], limit: 100});
  });

  test('the first card waits for its page only; the counts are asked after it', async () => {
    new FakeCatalog(ITEMS).install();
    for (const method of ['getBag', 'getKept', 'getSettings']) bridge.on(method, () => ({}));
    bridge.off('Library.counts');
    const session = new Session();
    await session.load();
    assert.equal(session.current().uri, 'ph://5');
    assert.equal(session.countsKnown, false);
    const methods = bridge.calls.map((call) => call.method);
    assert.ok(methods.indexOf('Library.page') < methods.indexOf('Library.counts'), methods);
    bridge.open()[0].resolve({sources: [{label: 'Camera/', image: 2, video: 1}]});
    await session.countsLoaded;
    assert.equal(session.countsKnown, true);
    assert.equal(session.counts().shown, 3);
  });

  test('what is in the bag or kept is not queued', async () => {
    const session = await loaded({getBag: {keys: ['ph://1']}, getKept: {keys: ['ph://4']}});
    assert.deepEqual(uris(session.queue), ['ph://5', 'ph://2', 'ph://3']);
    assert.ok(session.isSorted({uri: 'ph://1'}));
    assert.ok(session.isSorted({uri: 'ph://4'}));
    assert.equal(session.byUri.has('ph://1'), false, 'a sorted item is no part of the window');
  });

  test('stored settings are taken field by field, anything malformed as the default', async () => {
    const plain = {excludedLabels: [], videos: true, photos: true, order: 'oldest'};
    const cases = [
      ['none', {}, plain],
      ['not an object', {settings: 'x'}, plain],
      [
        'all set',
        {settings: {excludedLabels: ['WhatsApp/'], videos: false, photos: true, order: 'largest'}},
        {excludedLabels: ['WhatsApp/'], videos: false, photos: true, order: 'largest'},
      ],
      [
        'wrong kinds',
        {settings: {excludedLabels: ['Camera/', 3, null], videos: 'no', photos: 0, order: 2}},
        {...plain, excludedLabels: ['Camera/']},
      ],
      ['labels not a list', {settings: {excludedLabels: 'Camera/'}}, plain],
      ['an order not known', {settings: {order: 'sideways'}}, plain],
    ];
    for (const [name, answer, settings] of cases) {
      bridge.reset();
      const session = await loaded({getSettings: answer});
      assert.deepEqual(session.settings, settings, name);
    }
  });

  test('a program that does not answer gives an empty library, not an error', async () => {
    const fail = () => {
      throw new Error('network error');
    };
    const session = await loaded({
      'Library.page': fail,
      'Library.counts': fail,
      getBag: fail,
      getKept: fail,
      getSettings: fail,
    });
    assert.deepEqual(session.queue, []);
    assert.equal(session.total, 0);
    assert.equal(session.loading, false);
    assert.equal(session.current(), null);
    assert.equal(session.decide('junk'), null);
    assert.deepEqual(
        session.settings, {excludedLabels: [], videos: true, photos: true, order: 'oldest'});
  });
});

describe('filters and counts', () => {
  test('the plugin\'s own labels come first, the others after by name', async () => {
    const session = await loaded();
    assert.deepEqual(session.labels(), [
      {label: 'Camera/', count: 2},
      {label: 'Screenshots/', count: 1},
      {label: 'WhatsApp/', count: 1},
      {label: 'Telegram/', count: 0},
      {label: 'Holidays/', count: 1},
    ]);
  });

  test('counts of what is shown and left, and of what each toggle would leave', async () => {
    const cases = [
      {
        name: 'everything shown, one bagged and one kept',
        settings: {},
        bag: ['ph://1'],
        kept: ['ph://3'],
        expected: {
          shown: 5,
          left: 3,
          bySource: {'Camera/': 1, 'Holidays/': 1, 'Screenshots/': 1},
          byKind: {image: 2, video: 1},
        },
      },
      {
        name: 'Camera hidden: its toggle still counts what it would show',
        settings: {excludedLabels: ['Camera/']},
        bag: [],
        kept: [],
        expected: {
          shown: 3,
          left: 3,
          bySource: {'Camera/': 2, 'Holidays/': 1, 'Screenshots/': 1, 'WhatsApp/': 1},
          byKind: {image: 3},
        },
      },
      {
        name: 'videos off: sources count photos only, kinds count every shown source',
        settings: {videos: false},
        bag: ['ph://4'],
        kept: [],
        expected: {
          shown: 4,
          left: 3,
          bySource: {'Camera/': 1, 'Screenshots/': 1, 'WhatsApp/': 1},
          byKind: {image: 3, video: 1},
        },
      },
    ];
    for (const {name, settings, bag, kept, expected} of cases) {
      bridge.reset();
      const session =
          await loaded({getBag: {keys: bag}, getKept: {keys: kept}, getSettings: {settings}});
      const counts = session.counts();
      assert.deepEqual(
          {
            shown: counts.shown,
            left: counts.left,
            bySource: Object.fromEntries(counts.bySource),
            byKind: Object.fromEntries(counts.byKind),
          },
          expected, name);
      assert.equal(session.queue.length, expected.left, `${name}: the queue`);
    }
  });

  test('the selection is empty when a whole group is off', async () => {
    const allLabels = ['Camera/', 'Screenshots/', 'WhatsApp/', 'Holidays/'];
    const cases = [
      ['all on', {}, {anySource: true, anyKind: true}],
      [
        'every source with items off', {excludedLabels: allLabels},
        {anySource: false, anyKind: true}
      ],
      // Telegram has no items; showing it shows nothing.
      [
        'only an empty source on', {excludedLabels: allLabels.filter((l) => l !== 'Telegram/')},
        {anySource: false, anyKind: true}
      ],
      ['both kinds off', {videos: false, photos: false}, {anySource: true, anyKind: false}],
    ];
    for (const [name, settings, selection] of cases) {
      bridge.reset();
      const session = await loaded({getSettings: {settings}});
      assert.deepEqual(session.selection(), selection, name);
    }
  });

  test('a kind the library lacks does not count as shown', async () => {
    const photosOnly = ITEMS.filter((item) => item.type !== 'video');
    const session =
        await loaded({getSettings: {settings: {photos: false}}}, new FakeCatalog(photosOnly));
    assert.deepEqual(session.selection(), {anySource: true, anyKind: false});
  });

  test('saving settings requeues under them and keeps only the newest unsent', async () => {
    const session = await loaded();
    // The kept write goes at once; both settings wait behind it.
    session.decide('keep');
    const first = session.saveSettings({videos: false});
    await Promise.all([first, session.saveSettings({excludedLabels: ['WhatsApp/']})]);
    assert.deepEqual(uris(session.queue), ['ph://1', 'ph://4']);
    assert.deepEqual(bridge.calls.filter((c) => c.method === 'Library.page').at(-1).options,
                     {order: 'oldest', excluded: ['WhatsApp/'], kinds: ['image'], limit: 100});
    assert.equal(session.position, 0);
    await session.outbox.idle();
    assert.deepEqual(writes().filter(([method]) => method === 'setSettings'), [
      [
        'setSettings',
        {settings: {excludedLabels: ['WhatsApp/'], videos: false, photos: true, order: 'oldest'}},
      ],
    ]);
  });
});

describe('sorting', () => {
  test('the order chosen is the queue\'s, ties in the catalog\'s order', async () => {
    const cases = [
      ['oldest', DATE_ORDER],
      ['month', DATE_ORDER],
      // Newest first is the catalog's order turned round, ties included.
      ['newest', ['ph://3', 'ph://4', 'ph://2', 'ph://1', 'ph://5']],
      ['largest', ['ph://5', 'ph://4', 'ph://3', 'ph://2', 'ph://1']],
    ];
    for (const [order, expected] of cases) {
      bridge.reset();
      const session = await loaded({getSettings: {settings: {order}}});
      assert.deepEqual(uris(session.queue), expected, order);
    }
  });

  test('up stars and keeps as one step: undo takes back both, redo makes both', async () => {
    const session = await loaded();
    const item = session.current();
    const {saved} = session.favoriteAndKeep();
    assert.equal(await saved, true);
    assert.equal(item.favorite, true);
    assert.ok(session.kept.has(item.uri));
    assert.equal(session.current().uri, 'ph://1');
    assert.equal((await session.undo()).item, item);
    await settle();
    assert.equal(session.current(), item);
    assert.equal(item.favorite, false);
    assert.ok(!session.kept.has(item.uri));
    await session.redo();
    await settle();
    assert.equal(item.favorite, true);
    assert.ok(session.kept.has(item.uri));
    assert.equal(session.current().uri, 'ph://1');
    assert.deepEqual(
        bridge.calls.filter((c) => c.method === 'setFavorite').map((c) => c.options.value),
        [true, false, true]);
  });

  test(
      'decisions and their undo write the bag, the kept list and the statistics in order',
      async () => {
        const session = await loaded();
        assert.equal(session.decide('junk').uri, 'ph://5');
        assert.equal(session.decide('keep').uri, 'ph://1');
        assert.equal(session.current().uri, 'ph://2');
        assert.equal((await session.undo()).item.uri, 'ph://1');
        assert.equal(session.current().uri, 'ph://1');
        assert.equal((await session.undo()).item.uri, 'ph://5');
        assert.equal(await session.undo(), null);
        assert.equal(session.canUndo, false);
        assert.deepEqual([...session.bag], []);
        assert.deepEqual([...session.kept], []);
        await session.outbox.idle();
        assert.deepEqual(writes(), [
          ['setBag', {keys: ['ph://5']}],
          ['addStats', {swipes: 1, kept: 0}],
          ['updateKept', {add: ['ph://1']}],
          ['addStats', {swipes: 1, kept: 1}],
          ['updateKept', {remove: ['ph://1']}],
          ['addStats', {swipes: -1, kept: -1}],
          ['setBag', {keys: []}],
          ['addStats', {swipes: -1, kept: 0}],
        ]);
      });

  test('bag changes go onto the bag the program holds, those in a row as one write', async () => {
    const session = await loaded();
    // Another page put an item in the bag meanwhile: its change stays.
    bridge.on('getBag', () => ({keys: ['ph://other']}));
    bridge.off('setBag');
    session.decide('junk');
    await settle();
    const [first] = bridge.open();
    assert.deepEqual([first.method, first.options], ['setBag', {keys: ['ph://other', 'ph://5']}]);
    session.putInBag(['ph://1', 'ph://2']);
    session.takeOutOfBag(['ph://2']);
    first.resolve({});
    while (session.outbox.pending) {
      bridge.open()[0]?.resolve({});
      await settle();
    }
    const bags = bridge.calls.filter((call) => call.method === 'setBag').map((c) => c.options);
    assert.deepEqual(bags, [{keys: ['ph://other', 'ph://5']}, {keys: ['ph://other', 'ph://1']}]);
  });

  test('an item taken out of the bag is queued again only when sorting resumes', async () => {
    const session = await loaded({getBag: {keys: ['ph://1']}});
    session.decide('keep');
    session.takeOut('ph://1');
    assert.equal(session.current().uri, 'ph://2', 'the queue moved under the person');
    await session.refreshQueueIfStale();
    assert.deepEqual(uris(session.queue.slice(session.position)),
                     ['ph://1', 'ph://2', 'ph://4', 'ph://3']);
    // Nothing changed since: the queue and its place stay.
    session.decide('keep');
    await session.refreshQueueIfStale();
    assert.equal(session.current().uri, 'ph://2');
  });

  test('putting in and taking out of the bag as one step', async () => {
    const session = await loaded({getBag: {keys: ['ph://1']}});
    assert.deepEqual(session.putInBag(['ph://1', 'ph://2', 'ph://3']), ['ph://2', 'ph://3']);
    assert.deepEqual(session.putInBag(['ph://2']), []);
    session.takeOutOfBag(['ph://2', 'ph://9']);
    session.takeOutOfBag(['ph://9']);
    session.takeOut('ph://9');
    await session.outbox.idle();
    assert.deepEqual(uris(await session.bagItems()), ['ph://1', 'ph://3']);
    assert.deepEqual(writes(), [
      ['setBag', {keys: ['ph://1', 'ph://2', 'ph://3']}],
      ['setBag', {keys: ['ph://1', 'ph://3']}],
    ]);
  });

  test(
      'a favourite mark is written, undone, and taken back when the library refuses it',
      async () => {
        const session = await loaded();
        const item = session.current();
        assert.equal(await session.setFavorite(false), null, 'nothing to change');
        assert.equal(await session.setFavorite(true), true);
        assert.equal(item.favorite, true);
        assert.equal((await session.undo()).action, 'favorite');
        await settle();
        assert.equal(item.favorite, false);
        assert.deepEqual(
            bridge.calls.filter((c) => c.method === 'setFavorite').map((c) => c.options),
            [{uris: ['ph://5'], value: true}, {uris: ['ph://5'], value: false}]);

        bridge.on('setFavorite', () => ({ok: false}));
        assert.equal(await session.setFavorite(true), false);
        assert.equal(item.favorite, false);
        assert.equal(session.canUndo, false, 'a refused mark left an undo step behind');
      });
});

describe('undo and redo', () => {
  test('walk swipes, favourites and review steps back and forth, across a reload', async () => {
    let session = await loaded();
    session.decide('junk');                                          // ph://5
    await session.setFavorite(true);                                 // ph://1
    session.decide('keep');                                          // ph://1
    session.putInBag(['ph://3', 'ph://4'], {mode: 'similar', index: 2});
    // Filters changed in between rebuild the queue; the steps stay.
    await session.saveSettings({videos: false});
    await session.outbox.idle();

    // The next page reads the steps back.
    const marked = ITEMS.map((item) => ({...item, favorite: item.uri === 'ph://1'}));
    session = await loaded(
        {getBag: {keys: ['ph://5', 'ph://3', 'ph://4']}, getKept: {keys: ['ph://1']}},
        new FakeCatalog(marked));
    // Every item but one is outside the window now: undo asks for them by URI.
    assert.deepEqual(uris(session.queue), ['ph://2']);
    const walk = async (direction) => {
      const step = await session[direction]();
      return step && [step.action, step.item?.uri ?? step.uris, session.current()?.uri];
    };
    assert.deepEqual(await walk('undo'), ['bag', ['ph://3', 'ph://4'], 'ph://2']);
    assert.deepEqual(await walk('undo'), ['keep', 'ph://1', 'ph://1']);
    assert.deepEqual(await walk('undo'), ['favorite', 'ph://1', 'ph://1']);
    assert.equal(session.byUri.get('ph://1').favorite, false);
    assert.deepEqual(await walk('undo'), ['junk', 'ph://5', 'ph://5']);
    assert.equal(await walk('undo'), null);
    assert.deepEqual([[...session.bag], [...session.kept]], [[], []]);

    assert.deepEqual(await walk('redo'), ['junk', 'ph://5', 'ph://1']);
    assert.deepEqual(await walk('redo'), ['favorite', 'ph://1', 'ph://1']);
    assert.deepEqual(await walk('redo'), ['keep', 'ph://1', 'ph://2']);
    assert.deepEqual(await walk('redo'), ['bag', ['ph://3', 'ph://4'], 'ph://2']);
    assert.equal(await walk('redo'), null);
    assert.deepEqual([[...session.bag], [...session.kept]], [['ph://5', 'ph://3', 'ph://4'],
                                                           ['ph://1']]);
    // A new step after an undo leaves nothing to redo.
    await session.undo();
    session.decide('keep');
    assert.equal(session.canRedo, false);
    await session.outbox.idle();
    const stats = writes().filter(([method]) => method === 'addStats').map(([, d]) => d.swipes);
    assert.deepEqual(stats, [1, 1, -1, -1, 1, 1, 1]);
  });

  test('a step something else took back is passed over', async () => {
    const session = await loaded();
    session.decide('junk');
    session.decide('junk');
    session.takeOut('ph://1');  // on the junk bag screen
    assert.equal((await session.undo()).item.uri, 'ph://5');
    assert.equal(session.canUndo, false);
  });

  test('a damaged or overlong history reads as its well-formed latest steps', async () => {
    const many = Array.from({length: 250}, (_, i) => ({action: 'keep', uri: `ph://${i}`}));
    const cases = [
      ['not JSON', '{', 1],
      ['bad steps', JSON.stringify({undo: [null, {action: 'x', uri: 'a'}, {action: 'bag'}]}), 1],
      ['at most 200 steps', JSON.stringify({undo: many}), 200],
    ];
    for (const [name, text, count] of cases) {
      storage.setItem('dedodurur.history', text);
      const session = await loaded();
      session.decide('keep');
      const stored = JSON.parse(storage.getItem('dedodurur.history'));
      assert.equal(stored.undo.length, count, name);
      assert.deepEqual(stored.undo.at(-1), {action: 'keep', uri: 'ph://5'}, name);
    }
  });
});

describe('stale keys', () => {
  test('keys whose files are gone are dropped, asked about in chunks of 500', async () => {
    const bag = Array.from({length: 700}, (_, i) => `ph://b${i}`);
    const kept = Array.from({length: 600}, (_, i) => `ph://k${i}`);
    const gone = new Set(['ph://b3', 'ph://b650', 'ph://k599']);
    const session = await loaded({
      getBag: {keys: bag},
      // One key in both lists is asked about once.
      getKept: {keys: [...kept, 'ph://b0']},
      inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: !gone.has(uri)}))}),
    });
    assert.equal(await session.dropStaleKeys(), 3);
    const asked =
        bridge.calls.filter((c) => c.method === 'inspect').map((c) => c.options.uris.length);
    assert.deepEqual(asked, [500, 500, 300]);
    assert.equal(session.bag.size, 698);
    assert.equal(session.kept.size, 600);
    assert.ok(!session.bag.has('ph://b3') && !session.kept.has('ph://k599'));
    await session.outbox.idle();
    assert.deepEqual(writes().map(([method]) => method), ['setBag', 'updateKept']);
    assert.deepEqual(writes()[1][1], {remove: ['ph://k599']});
  });

  test('nothing gone writes nothing, and asks nothing when the catalog counts every key',
       async () => {
         const session = await loaded({
           getBag: {keys: ['ph://1']},
           getKept: {keys: ['ph://2']},
           inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: true}))}),
         });
         assert.equal(await session.dropStaleKeys(), 0);
         await session.outbox.idle();
         assert.deepEqual(writes(), []);
         assert.equal(bridge.calls.some((c) => c.method === 'inspect'), false);
       });
});

describe('deleting the bag', () => {
  const bagged = ['ph://1', 'ph://2', 'ph://3', 'ph://4'];

  // The catalog answers inspect too; remove takes out of it all but `refused`.
  function removing(catalog, refused = []) {
    return {
      inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: catalog.has(uri)}))}),
      remove: ({uris}) => {
        for (const uri of uris)
          if (!refused.includes(uri)) catalog.remove(uri);
        return {ok: true, done: uris.length - refused.length};
      },
    };
  }

  test('says what was moved, what was already gone and what stayed', async () => {
    const catalog = new FakeCatalog(ITEMS);
    const session = await loaded({getBag: {keys: bagged}, ...removing(catalog, ['ph://3'])}, catalog);
    // ph://4 is deleted elsewhere, and the page has not been told yet.
    catalog.remove('ph://4');
    const result = await session.deleteBag();
    assert.deepEqual(uris(result.moved), ['ph://1', 'ph://2']);
    assert.deepEqual(uris(result.failed), ['ph://3']);
    assert.deepEqual(uris(result.alreadyGone), ['ph://4']);
    assert.equal(result.bytes, 300);
    assert.equal(result.ok, true);
    assert.deepEqual(
        bridge.calls.find((c) => c.method === 'remove').options,
        {uris: ['ph://1', 'ph://2', 'ph://3']});
    assert.equal(session.total, 2);
    assert.deepEqual([...session.bag], ['ph://3']);
    assert.deepEqual(session.counts().left, 1, 'the one left in the bag is not to sort');
    assert.deepEqual(writes(), [
      ['setBag', {keys: ['ph://3']}],
      ['addStats', {removedFiles: 2, removedBytes: 300}],
    ]);
  });

  test('the catalog\'s size of every file counts in what a removal frees', async () => {
    const catalog = new FakeCatalog(ITEMS.map((item) => ({...item, bytes: item.size * 3})));
    const session =
        await loaded({getBag: {keys: ['ph://1', 'ph://2']}, ...removing(catalog)}, catalog);
    assert.equal((await session.deleteBag()).bytes, 900);
  });

  test('nothing is removed before every earlier write has been taken', async () => {
    const session = await loaded({
      getBag: {keys: ['ph://1']},
      inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: true}))}),
      remove: () => ({ok: true, done: 1}),
    });
    bridge.off('updateKept');
    session.decide('keep');
    const deleting = session.deleteBag();
    await settle();
    assert.deepEqual(bridge.open().map((c) => c.method), ['updateKept']);
    assert.equal(bridge.calls.some((c) => c.method === 'inspect' || c.method === 'remove'), false);
    bridge.open()[0].resolve({});
    await deleting;
    assert.ok(bridge.calls.some((c) => c.method === 'inspect'));
  });

  test('an unreachable program leaves the bag as it was', async () => {
    const fail = () => {
      throw new Error('network error');
    };
    const cases = [
      ['the earlier writes cannot be sent', {setBag: fail}],
      ['the library cannot be asked', {inspect: fail}],
      ['the bag\'s items cannot be asked for', {'Library.items': fail}],
      ['the removal gets no answer', {remove: fail}],
    ];
    for (const [name, failing] of cases) {
      bridge.reset();
      storage.clear();
      const session = await loaded({
        getBag: {keys: ['ph://1', 'ph://2']},
        inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: true}))}),
        remove: () => ({ok: true, done: 2}),
      });
      for (const [method, handler] of Object.entries(failing)) bridge.on(method, handler);
      if (failing.setBag) session.takeOutOfBag(['ph://2']);
      const result = await session.deleteBag();
      assert.deepEqual(result, {unreachable: true}, name);
      assert.equal(session.total, 5, name);
      assert.equal(session.bag.has('ph://1'), true, name);
    }
  });
});

describe('the library changing outside the page', () => {
  test('the card on screen vanishing moves on to the next; undo still finds its items',
       async () => {
         const catalog = new FakeCatalog(ITEMS);
         const session = await loaded({}, catalog);
         session.decide('keep');  // ph://5
         session.decide('junk');  // ph://1
         assert.equal(session.current().uri, 'ph://2');
         catalog.remove('ph://2');
         catalog.remove('ph://5');
         const change = await session.refreshFromLibrary();
         assert.equal(change.currentGone.uri, 'ph://2');
         assert.deepEqual(uris(change.vanished), ['ph://5', 'ph://2']);
         assert.equal(session.current().uri, 'ph://4');
         assert.equal(session.kept.has('ph://5'), false);
         assert.equal(session.total, 3);
         // The keep of a vanished item is no step to undo; the junk is, and brings its card back.
         assert.equal((await session.undo()).item.uri, 'ph://1');
         assert.equal(session.current().uri, 'ph://1');
         assert.equal(session.canUndo, false);
         assert.equal(session.counts().left, 3);
       });

  test('new items join the queue where the date puts them, never before the card on screen',
       async () => {
         const catalog = new FakeCatalog(ITEMS);
         const session =
             await loaded({getSettings: {settings: {excludedLabels: ['Telegram/']}}}, catalog);
         session.decide('keep');  // ph://5
         session.decide('keep');  // ph://1
         catalog.add({uri: 'ph://old', source: 'Camera/', type: 'image', taken: 500});
         catalog.add({uri: 'ph://mid', source: 'Camera/', type: 'image', taken: 2500});
         catalog.add({uri: 'ph://hidden', source: 'Telegram/', type: 'image', taken: 2600});
         const change = await session.refreshFromLibrary();
         // What the filters leave out is not asked for at all.
         assert.deepEqual(uris(change.added), ['ph://old', 'ph://mid']);
         assert.equal(change.currentGone, null);
         assert.equal(session.current().uri, 'ph://2');
         assert.deepEqual(uris(session.queue.slice(session.position)),
                          ['ph://2', 'ph://old', 'ph://4', 'ph://mid', 'ph://3']);
         assert.equal(session.counts().left, 5);
         assert.equal(session.counts().bySource.get('Telegram/'), 1);
         // Undo still steps back over what was decided before.
         assert.equal((await session.undo()).item.uri, 'ph://1');
         // Nothing new: nothing joins twice.
         assert.deepEqual((await session.refreshFromLibrary()).added, []);
       });

  test('a bagged item deleted elsewhere leaves the bag; a swipe made meanwhile stays',
       async () => {
         const catalog = new FakeCatalog(ITEMS);
         const session = await loaded({getBag: {keys: ['ph://3', 'ph://4']}}, catalog);
         bridge.off('Library.counts');
         const refreshing = session.refreshFromLibrary();
         await settle();
         // Swiped while the library was being asked again.
         assert.equal(session.decide('junk').uri, 'ph://5');
         catalog.remove('ph://3');
         catalog.install();
         for (const open of bridge.open().filter((call) => call.method === 'Library.counts'))
           open.resolve(catalog.counts(open.options));
         const change = await refreshing;
         assert.deepEqual(uris(change.bagGone), ['ph://3']);
         assert.deepEqual([...session.bag].sort(), ['ph://4', 'ph://5']);
         await session.outbox.settled();
         const bags = writes().filter(([method]) => method === 'setBag');
         assert.deepEqual(bags.at(-1)[1].keys.sort(), ['ph://4', 'ph://5']);
         assert.equal(session.current().uri, 'ph://1');
       });

  test('while the catalog is still indexing, the session says how far it has come', async () => {
    const catalog = new FakeCatalog(ITEMS);
    catalog.indexing = {done: 312000, estimate: 1000000};
    const session = await loaded({}, catalog);
    assert.deepEqual(session.indexing, {done: 312000, estimate: 1000000});
    catalog.indexing = null;
    await session.refreshFromLibrary();
    assert.equal(session.indexing, null);
  });
});

describe('a library larger than the window', () => {
  // 60 photos a second apart, in three sources; pages of 5.
  const many = Array.from({length: 60}, (_, i) => ({
    uri: `ph://${i}`,
    source: ['Camera/', 'WhatsApp/', 'Trips/'][i % 3],
    type: i % 10 === 9 ? 'video' : 'image',
    taken: 1000 * (i + 1),
    size: 10,
  }));
  const pages = () => bridge.calls.filter((c) => c.method === 'Library.page' && !c.options.since);

  async function large(answers = {}, catalog = new FakeCatalog(many)) {
    storage.setItem(PAGE_SIZE_KEY, '5');
    const session = await loaded(answers, catalog);
    await settle();
    return session;
  }

  test('the next page is asked for before the window runs out, each page once', async () => {
    const session = await large();
    // The first page shows; the second is asked for at once, a page being all there is ahead.
    assert.equal(pages().length, 2);
    assert.equal(session.queue.length, 10);
    for (let i = 0; i < 30; i += 1) {
      assert.equal(session.decide('keep').uri, `ph://${i}`, 'nothing skipped, nothing twice');
      assert.ok(session.queue.length - session.position >= 5, 'a page ahead, always');
      await settle();
    }
    const cursors = pages().map((c) => c.options.after);
    assert.equal(new Set(cursors).size, cursors.length);
    assert.ok(pages().every((c) => c.options.limit === 5));
  });

  test('a run of items sorted already is passed over in the largest pages', async () => {
    const kept = many.slice(0, 30).map((item) => item.uri);
    const session = await large({getKept: {keys: kept}});
    assert.equal(session.current().uri, 'ph://30');
    assert.deepEqual(pages().slice(0, 2).map((call) => call.options.limit), [5, 1000]);
    assert.equal(session.counts().left, 30);
  });

  test('what lies far behind the card on screen leaves the window', async () => {
    const session = await large();
    for (let i = 0; i < 50; i += 1) {
      session.decide(i % 2 ? 'keep' : 'junk');
      await settle();
    }
    const {position, length, first} = session.paging();
    assert.equal(session.current().uri, 'ph://50');
    assert.ok(position <= 40, `${position} items behind`);
    assert.ok(length <= position + 15, `${length} held`);
    assert.notEqual(first, 'ph://0');
    assert.equal(session.byUri.has('ph://0'), false);
  });

  test('undo brings back an item from outside the window, asked for by URI', async () => {
    const session = await large();
    for (let i = 0; i < 50; i += 1) {
      session.decide('keep');
      await settle();
    }
    bridge.calls = [];
    for (let i = 49; i >= 0; i -= 1) assert.equal((await session.undo()).item.uri, `ph://${i}`);
    assert.equal(session.current().uri, 'ph://0');
    const asked = bridge.calls.filter((c) => c.method === 'Library.items')
                      .map((c) => c.options.uris);
    assert.ok(asked.some((list) => list.length === 1 && list[0] === 'ph://0'));
    assert.equal(session.kept.size, 0);
    // The window goes on from where it was: no item twice.
    const seen = [];
    while (session.current()) {
      seen.push(session.decide('keep').uri);
      await settle();
    }
    assert.deepEqual(seen, many.map((item) => item.uri));
  });

  test('counts come from the catalog, less the bag and kept lists, whatever the window holds',
       async () => {
         // Two WhatsApp photos, a Camera video and a Trips one; a Camera photo kept.
         const bag = ['ph://1', 'ph://4', 'ph://9', 'ph://59'];
         const session = await large({getBag: {keys: bag}, getKept: {keys: ['ph://0']}});
         const counts = session.counts();
         assert.equal(counts.shown, 60);
         assert.equal(counts.left, 55);
         assert.deepEqual(Object.fromEntries(counts.bySource),
                          {'Camera/': 18, 'WhatsApp/': 18, 'Trips/': 19});
         assert.deepEqual(Object.fromEntries(counts.byKind), {image: 51, video: 4});
         assert.ok(session.queue.length < 20);
         // Each decision counts at once, from the item's source and kind.
         session.decide('keep');  // ph://2, Trips
         assert.equal(session.counts().bySource.get('Trips/'), 18);
         // Taking out an item this page never held is counted by the catalog.
         session.takeOutOfBag(['ph://59']);
         await settle();
         await settle();
         assert.equal(session.counts().byKind.get('video'), 5);
         const counted = bridge.calls.filter((c) => c.method === 'Library.counts' && c.options.uris);
         assert.deepEqual(counted.at(-1).options.uris.sort(), ['ph://0', 'ph://1', 'ph://2',
                                                              'ph://4', 'ph://9']);
       });

  test('arrivals beyond the window come with their page, once', async () => {
    const catalog = new FakeCatalog(many);
    const session = await large({}, catalog);
    catalog.add({uri: 'ph://early', source: 'Camera/', type: 'image', taken: 1500});
    catalog.add({uri: 'ph://late', source: 'Camera/', type: 'image', taken: 45500});
    const change = await session.refreshFromLibrary();
    assert.deepEqual(uris(change.added), ['ph://early']);
    const seen = [];
    while (session.current()) {
      seen.push(session.decide('keep').uri);
      await settle();
    }
    assert.equal(seen.length, 62);
    assert.equal(new Set(seen).size, 62);
    assert.equal(seen[46], 'ph://late');
  });

  test('many arrivals after the end of the library come as the window\'s next pages', async () => {
    const catalog = new FakeCatalog(many.slice(0, 3));
    const session = await large({}, catalog);
    assert.equal(session.exhausted, true);
    // A first indexing going on: 40 more, in no order of date.
    const later = many.slice(3, 43).reverse();
    for (const item of later) catalog.add(item);
    const change = await session.refreshFromLibrary();
    assert.ok(change.added.length < later.length, 'all of them at once');
    assert.equal(session.exhausted, false);
    const seen = [];
    while (session.current()) {
      seen.push(session.decide('keep').uri);
      await settle();
      await settle();
    }
    assert.deepEqual(seen, many.slice(0, 43).map((item) => item.uri));
  });

  test('an arrival while a page is on its way is neither lost nor shown twice', async () => {
    const catalog = new FakeCatalog(many);
    const session = await large({}, catalog);
    bridge.off('Library.page');
    for (let i = 0; i < 6; i += 1) session.decide('keep');
    const [asked] = bridge.open().filter((call) => call.method === 'Library.page');
    // The page as the catalog read it, just before a photo came in that falls within it.
    const answer = catalog.page(asked.options);
    catalog.add({uri: 'ph://new', source: 'Camera/', type: 'image', taken: 12500});
    catalog.install();
    const refreshing = session.refreshFromLibrary();
    await settle();
    asked.resolve(answer);
    await refreshing;
    const seen = [];
    while (session.current()) {
      seen.push(session.decide('keep').uri);
      await settle();
    }
    assert.deepEqual(seen.slice(0, 8),
                     ['ph://6', 'ph://7', 'ph://8', 'ph://9', 'ph://10', 'ph://11', 'ph://new',
                      'ph://12']);
    assert.equal(seen.length, 55);
  });

  test('a window item deleted elsewhere leaves it; the window goes on', async () => {
    const catalog = new FakeCatalog(many);
    const session = await large({}, catalog);
    catalog.remove('ph://0');
    catalog.remove('ph://3');
    const change = await session.refreshFromLibrary();
    assert.equal(change.currentGone.uri, 'ph://0');
    assert.deepEqual(uris(change.vanished), ['ph://0', 'ph://3']);
    assert.deepEqual(uris(session.queue.slice(0, 3)), ['ph://1', 'ph://2', 'ph://4']);
    assert.equal(session.counts().shown, 58);
  });
});
