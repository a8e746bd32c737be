// The session: the library in date order, the queue of what is left to sort under the filters,
// the counts the screen shows, and the writes each decision, undo and deletion makes, in order.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {bridge, settle, storage, useFreshStandIns} from './stand_ins.mjs';

const {Session} = await import('../../web/js/session.js');

// In scan order, which is not date order: two share a date, one has none.
const ITEMS = [
  {uri: 'ph://3', path: 'WhatsApp/', type: 'image', taken: 3000, size: 300},
  {uri: 'ph://1', path: 'Camera/', type: 'image', taken: 1000, size: 100},
  {uri: 'ph://2', path: 'Camera/', type: 'video', taken: 2000, size: 200},
  {uri: 'ph://4', path: 'Holidays/', type: 'image', taken: 2000, size: 400},
  {uri: 'ph://5', path: 'Screenshots/', type: 'image', size: 500},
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

// A session loaded from the plugin's answers; `answers` replaces any of them (a function
// throws to make the call fail).
async function loaded(answers = {}) {
  const defaults = {
    scan: () => ({items: structuredClone(ITEMS)}),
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
  return session;
}

useFreshStandIns();

describe('loading', () => {
  test('items in date order, equal dates in scan order, undated first', async () => {
    const session = await loaded();
    assert.deepEqual(uris(session.items), DATE_ORDER);
    assert.deepEqual(uris(session.queue), DATE_ORDER);
    assert.equal(session.current().uri, 'ph://5');
    assert.deepEqual(uris(session.upcoming(2)), ['ph://1', 'ph://2']);
    assert.equal(session.byUri.get('ph://4').path, 'Holidays/');
  });

  test('what is in the bag or kept is not queued', async () => {
    const session = await loaded({getBag: {keys: ['ph://1']}, getKept: {keys: ['ph://4']}});
    assert.deepEqual(uris(session.queue), ['ph://5', 'ph://2', 'ph://3']);
    assert.ok(session.isSorted(session.byUri.get('ph://1')));
    assert.ok(session.isSorted(session.byUri.get('ph://4')));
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
    const session = await loaded({scan: fail, getBag: fail, getKept: fail, getSettings: fail});
    assert.deepEqual(session.items, []);
    assert.equal(session.current(), null);
    assert.equal(session.decide('junk'), null);
    assert.deepEqual(
        session.settings, {excludedLabels: [], videos: true, photos: true, order: 'oldest'});
  });
});

describe('filters and counts', () => {
  test('the plugin\'s own labels come first, found ones after in date order', async () => {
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
        await loaded({scan: {items: photosOnly}, getSettings: {settings: {photos: false}}});
    assert.deepEqual(session.selection(), {anySource: true, anyKind: false});
  });

  test('saving settings requeues under them and keeps only the newest unsent', async () => {
    const session = await loaded();
    // The kept write goes at once; both settings wait behind it.
    session.decide('keep');
    session.saveSettings({videos: false});
    session.saveSettings({excludedLabels: ['WhatsApp/']});
    assert.deepEqual(uris(session.queue), ['ph://1', 'ph://4']);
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
  test('the order chosen is the queue\'s, ties kept in date order', async () => {
    const cases = [
      ['oldest', DATE_ORDER],
      ['month', DATE_ORDER],
      ['newest', ['ph://3', 'ph://2', 'ph://4', 'ph://1', 'ph://5']],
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
    assert.equal(session.undo().item, item);
    await settle();
    assert.equal(session.current(), item);
    assert.equal(item.favorite, false);
    assert.ok(!session.kept.has(item.uri));
    session.redo();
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
        assert.equal(session.undo().item.uri, 'ph://1');
        assert.equal(session.current().uri, 'ph://1');
        assert.equal(session.undo().item.uri, 'ph://5');
        assert.equal(session.undo(), null);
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
    session.refreshQueueIfStale();
    assert.deepEqual(uris(session.queue), ['ph://1', 'ph://2', 'ph://4', 'ph://3']);
    // Nothing changed since: the queue and its place stay.
    session.decide('keep');
    session.refreshQueueIfStale();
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
    assert.deepEqual(uris(session.bagItems()), ['ph://1', 'ph://3']);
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
        assert.equal(session.undo().action, 'favorite');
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
    session = await loaded({
      getBag: {keys: ['ph://5', 'ph://3', 'ph://4']},
      getKept: {keys: ['ph://1']},
      scan: {items: marked},
    });
    const walk = (direction) => {
      const step = session[direction]();
      return step && [step.action, step.item?.uri ?? step.uris, session.current()?.uri];
    };
    assert.deepEqual(walk('undo'), ['bag', ['ph://3', 'ph://4'], 'ph://2']);
    assert.deepEqual(walk('undo'), ['keep', 'ph://1', 'ph://1']);
    assert.deepEqual(walk('undo'), ['favorite', 'ph://1', 'ph://1']);
    assert.equal(session.byUri.get('ph://1').favorite, false);
    assert.deepEqual(walk('undo'), ['junk', 'ph://5', 'ph://5']);
    assert.equal(walk('undo'), null);
    assert.deepEqual([[...session.bag], [...session.kept]], [[], []]);

    assert.deepEqual(walk('redo'), ['junk', 'ph://5', 'ph://1']);
    assert.deepEqual(walk('redo'), ['favorite', 'ph://1', 'ph://1']);
    assert.deepEqual(walk('redo'), ['keep', 'ph://1', 'ph://2']);
    assert.deepEqual(walk('redo'), ['bag', ['ph://3', 'ph://4'], 'ph://2']);
    assert.equal(walk('redo'), null);
    assert.deepEqual([[...session.bag], [...session.kept]], [['ph://5', 'ph://3', 'ph://4'],
                                                           ['ph://1']]);
    // A new step after an undo leaves nothing to redo.
    session.undo();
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
    assert.equal(session.undo().item.uri, 'ph://5');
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

  test('nothing gone writes nothing', async () => {
    const session = await loaded({
      getBag: {keys: ['ph://1']},
      inspect: ({uris}) => ({items: uris.map((uri) => ({uri, exists: true}))}),
    });
    assert.equal(await session.dropStaleKeys(), 0);
    await session.outbox.idle();
    assert.deepEqual(writes(), []);
  });
});

describe('deleting the bag', () => {
  const bagged = ['ph://1', 'ph://2', 'ph://3', 'ph://4'];

  test('says what was moved, what was already gone and what stayed', async () => {
    let removed = false;
    const session = await loaded({
      getBag: {keys: bagged},
      // ph://4 was deleted elsewhere; ph://3 cannot be moved, and after the removal the
      // library does not say: a file reads as moved only once it is known to be gone.
      inspect: ({uris}) => ({
        items: uris.map((uri) => {
          if (removed && uri === 'ph://3') return {uri};
          return {uri, exists: !removed && uri !== 'ph://4'};
        }),
      }),
      remove: () => {
        removed = true;
        return {ok: true, done: 2};
      },
    });
    const result = await session.deleteBag();
    assert.deepEqual(uris(result.moved), ['ph://1', 'ph://2']);
    assert.deepEqual(uris(result.failed), ['ph://3']);
    assert.deepEqual(uris(result.alreadyGone), ['ph://4']);
    assert.equal(result.bytes, 300);
    assert.equal(result.ok, true);
    assert.deepEqual(
        bridge.calls.find((c) => c.method === 'remove').options,
        {uris: ['ph://1', 'ph://2', 'ph://3']});
    assert.deepEqual(uris(session.items), ['ph://5', 'ph://3']);
    assert.deepEqual([...session.bag], ['ph://3']);
    assert.equal(session.byUri.has('ph://1'), false);
    assert.deepEqual(writes(), [
      ['setBag', {keys: ['ph://3']}],
      ['addStats', {removedFiles: 2, removedBytes: 300}],
    ]);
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
      assert.equal(session.items.length, 5, name);
    }
  });
});

describe('the library changing outside the page', () => {
  // The scan as it reads after the folder changed: `gone` left out, `added` in.
  const changed = ({gone = [], added = []}) => () => ({
    items: [...structuredClone(ITEMS).filter((item) => !gone.includes(item.uri)), ...added],
  });

  test('the card on screen vanishing moves on to the next; undo still finds its items',
       async () => {
         const session = await loaded();
         session.decide('keep');  // ph://5
         session.decide('junk');  // ph://1
         assert.equal(session.current().uri, 'ph://2');
         bridge.on('scan', changed({gone: ['ph://2', 'ph://5']}));
         const change = await session.refreshFromLibrary();
         assert.equal(change.currentGone.uri, 'ph://2');
         assert.deepEqual(uris(change.vanished), ['ph://5', 'ph://2']);
         assert.equal(session.current().uri, 'ph://4');
         assert.deepEqual(uris(session.items), ['ph://1', 'ph://4', 'ph://3']);
         assert.equal(session.kept.has('ph://5'), false);
         // The keep of a vanished item is no step to undo; the junk is, and brings its card back.
         assert.equal(session.undo().item.uri, 'ph://1');
         assert.equal(session.current().uri, 'ph://1');
         assert.equal(session.canUndo, false);
         assert.equal(session.counts().left, 3);
       });

  test('new items join the queue where the date puts them, never before the card on screen',
       async () => {
         const session = await loaded({getSettings: {settings: {excludedLabels: ['Telegram/']}}});
         session.decide('keep');  // ph://5
         session.decide('keep');  // ph://1
         bridge.on('scan', changed({
                     added: [
                       {uri: 'ph://old', path: 'Camera/', type: 'image', taken: 500},
                       {uri: 'ph://mid', path: 'Camera/', type: 'image', taken: 2500},
                       {uri: 'ph://hidden', path: 'Telegram/', type: 'image', taken: 2600},
                     ],
                   }));
         const change = await session.refreshFromLibrary();
         assert.equal(change.added.length, 3);
         assert.equal(change.currentGone, null);
         assert.equal(session.current().uri, 'ph://2');
         assert.deepEqual(uris(session.queue.slice(session.position)),
                          ['ph://2', 'ph://old', 'ph://4', 'ph://mid', 'ph://3']);
         assert.deepEqual(uris(session.items).slice(0, 3), ['ph://5', 'ph://old', 'ph://1']);
         assert.equal(session.counts().left, 5);
         // Undo still steps back over what was decided before.
         assert.equal(session.undo().item.uri, 'ph://1');
       });

  test('a bagged item deleted elsewhere leaves the bag; a swipe made meanwhile stays',
       async () => {
         const session = await loaded({getBag: {keys: ['ph://3', 'ph://4']}});
         bridge.off('scan');
         const refreshing = session.refreshFromLibrary();
         await settle();
         // Swiped while the library was being read again.
         assert.equal(session.decide('junk').uri, 'ph://5');
         bridge.open().find((call) => call.method === 'scan').resolve(
             changed({gone: ['ph://3']})());
         const change = await refreshing;
         assert.deepEqual(uris(change.bagGone), ['ph://3']);
         assert.deepEqual([...session.bag].sort(), ['ph://4', 'ph://5']);
         await session.outbox.settled();
         const bags = writes().filter(([method]) => method === 'setBag');
         assert.deepEqual(bags.at(-1)[1].keys.sort(), ['ph://4', 'ph://5']);
         assert.equal(session.current().uri, 'ph://1');
       });
});
