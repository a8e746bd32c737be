// The outbox: one write in flight at a time, in the order made, each kept in the browser's
// storage until the program has answered it, retried with a growing delay when it could not be
// sent, and dropped only when the program refuses it for good.
import assert from 'node:assert/strict';
import {describe, mock, test} from 'node:test';

import {
  bridge,
  dispatchWindowEvent,
  MemoryStorage,
  settle,
  storage,
  useFreshStandIns,
} from './stand_ins.mjs';

const {describeWaiting, Outbox, problemOf} = await import('../../web/js/outbox.js');

const STORE_KEY = 'dedodurur.outbox';
// The queued writes, one storage entry each, in the order they go.
const stored = (where = storage) => {
  const keys = [];
  for (let i = 0; i < where.length; ++i)
    if (where.key(i).startsWith(`${STORE_KEY}/`)) keys.push(where.key(i));
  return keys.sort().map((key) => JSON.parse(where.getItem(key)));
};
const methods = (calls) => calls.map((call) => call.method);

useFreshStandIns();

describe('order', () => {
  test('one write is in flight at a time, and they go in the order they were made', async () => {
    const outbox = new Outbox(storage);
    outbox.post('updateKept', {add: ['a']});
    outbox.post('addStats', {swipes: 1});
    outbox.post('updateKept', {remove: ['a']});
    const sent = [];
    for (let i = 0; i < 3; ++i) {
      await settle();
      assert.equal(bridge.open().length, 1, 'a second write started before the first answer');
      const [call] = bridge.open();
      sent.push([call.method, call.options]);
      call.resolve({});
    }
    await outbox.idle();
    assert.deepEqual(sent, [
      ['updateKept', {add: ['a']}],
      ['addStats', {swipes: 1}],
      ['updateKept', {remove: ['a']}],
    ]);
    assert.equal(outbox.state, 'saved');
    assert.equal(outbox.pending, false);
  });

  test(
      'a coalesced write replaces the queued one of its method, never the one in flight',
      async () => {
        const outbox = new Outbox(storage);
        outbox.post('setBag', {keys: ['1']}, {coalesce: true});
        outbox.post('addStats', {swipes: 1});
        outbox.post('setBag', {keys: ['1', '2']}, {coalesce: true});
        outbox.post('setBag', {keys: ['1', '2', '3']}, {coalesce: true});
        assert.equal(outbox.size, 3);
        for (let i = 0; i < 3; ++i) {
          await settle();
          bridge.open()[0].resolve({});
        }
        await outbox.idle();
        assert.deepEqual(bridge.calls.map((c) => [c.method, c.options]), [
          ['setBag', {keys: ['1']}],
          ['addStats', {swipes: 1}],
          ['setBag', {keys: ['1', '2', '3']}],
        ]);
      });

  test('a coalesced write made after a failure replaces the newest queued one', async () => {
    const outbox = new Outbox(storage);
    outbox.post('setBag', {keys: ['1']}, {coalesce: true});
    // In flight, so this one queues behind it; then the program is gone.
    outbox.post('setBag', {keys: ['1', '2']}, {coalesce: true});
    await settle();
    bridge.open()[0].fail();
    await settle();
    outbox.post('setBag', {keys: ['1', '2', '3']}, {coalesce: true});
    const bags = stored().filter((op) => op.method === 'setBag').map((op) => op.options.keys);
    assert.deepEqual(bags.at(-1), ['1', '2', '3'], 'an older list sent last would undo it');
  });

  test('without coalesce every write of a method is sent', async () => {
    bridge.on('updateKept', () => ({}));
    const outbox = new Outbox(storage);
    outbox.post('updateKept', {add: ['a']});
    outbox.post('updateKept', {add: ['b']});
    await outbox.idle();
    assert.deepEqual(bridge.calls.map((c) => c.options), [{add: ['a']}, {add: ['b']}]);
  });
});

describe('persistence', () => {
  test('every write stays in storage until the program has answered it', async () => {
    const outbox = new Outbox(storage);
    outbox.post('updateKept', {add: ['a']});
    outbox.post('addStats', {swipes: 1});
    assert.deepEqual(methods(stored()), ['updateKept', 'addStats']);
    await settle();
    bridge.open()[0].resolve({});
    await settle();
    assert.deepEqual(stored(), [{method: 'addStats', options: {swipes: 1}}]);
    bridge.open()[0].resolve({});
    await outbox.idle();
    assert.equal(storage.length, 0);
  });

  test(
      'a later page inherits what an earlier one left, and sends it first once resumed',
      async () => {
        const earlier = new Outbox(storage);
        earlier.post('updateKept', {add: ['a']});
        earlier.post('addStats', {swipes: 1});
        await settle();
        bridge.open()[0].fail();  // the program went away
        await settle();
        bridge.reset();

        for (const method of ['updateKept', 'addStats', 'setBag']) bridge.on(method, () => ({}));
        const later = new Outbox(storage);
        assert.equal(later.inherited, 2);
        assert.deepEqual(later.inheritedOptions(), [{add: ['a']}, {swipes: 1}]);
        later.post('setBag', {keys: ['x']});
        await settle();
        assert.deepEqual(bridge.calls, [], 'sent before the page decided about the old writes');

        later.resume();
        await later.idle();
        assert.deepEqual(methods(bridge.calls), ['updateKept', 'addStats', 'setBag']);
        assert.equal(later.inherited, 0);
      });

  test('a page never writes back the writes another page has sent', async () => {
    const earlier = new Outbox(storage);
    earlier.post('addStats', {swipes: 1});
    await settle();
    bridge.open()[0].fail(401);  // the program was restarted: this page is not known to it
    await settle();

    bridge.on('addStats', () => ({}));
    const later = new Outbox(storage);
    later.resume();
    await later.idle();
    assert.deepEqual(stored(), []);
    // The earlier page goes on sorting: only its new write waits, not the one already sent.
    bridge.off('addStats');
    earlier.post('addStats', {swipes: 2});
    assert.deepEqual(new Outbox(storage).inheritedOptions(), [{swipes: 2}]);
    assert.deepEqual(stored(), [{method: 'addStats', options: {swipes: 2}}]);
    assert.equal(later.size, 1);
  });

  test(
      'inherited writes the page discards are never sent, and the new ones still are', async () => {
        storage.setItem(STORE_KEY, JSON.stringify([{method: 'updateKept', options: {add: ['a']}}]));
        bridge.on('setBag', () => ({}));
        const outbox = new Outbox(storage);
        outbox.post('setBag', {keys: ['x']});
        outbox.discardInherited();
        assert.deepEqual(methods(stored()), ['setBag']);
        outbox.resume();
        await outbox.idle();
        assert.deepEqual(methods(bridge.calls), ['setBag']);
      });

  test('a damaged store reads as nothing inherited, or as its well-formed writes', () => {
    const cases = [
      ['not JSON', '{', 0],
      ['not a list', '{"method":"setBag","options":{}}', 0],
      [
        'entries without a method or options',
        '[null, 3, {"method":1,"options":{}}, {"method":"a"}]', 0
      ],
      ['one good entry among bad ones', '[{"method":"setBag","options":{"keys":[]}}, {"x":1}]', 1],
    ];
    for (const [name, text, count] of cases) {
      const where = new MemoryStorage();
      where.setItem(STORE_KEY, text);
      assert.equal(new Outbox(where).inherited, count, name);
    }
  });

  test(
      'a storage that cannot be written leaves the writes in memory, and they still go',
      async () => {
        storage.failing = true;
        bridge.on('addStats', () => ({}));
        const outbox = new Outbox(storage);
        outbox.post('addStats', {swipes: 1});
        await outbox.idle();
        assert.deepEqual(methods(bridge.calls), ['addStats']);
      });

  test('without any storage the outbox still sends', async () => {
    bridge.on('addStats', () => ({}));
    const outbox = new Outbox(null);
    outbox.post('addStats', {swipes: 1});
    await outbox.idle();
    assert.deepEqual(methods(bridge.calls), ['addStats']);
  });
});

describe('failures', () => {
  test('what a failed write says about the program', () => {
    const cases = [
      [undefined, 'offline'],
      [401, 'refused'],
      [403, 'refused'],
      [500, 'failed'],
      [503, 'failed'],
    ];
    for (const [status, problem] of cases) {
      assert.equal(problemOf(status ? {status} : {}), problem, `status ${status}`);
    }
    assert.equal(problemOf({status: 404, ours: false}), 'elsewhere');
  });

  test(
      'a write that was not taken keeps its place, blocks the rest and reads as unsaved',
      async () => {
        const outbox = new Outbox(storage);
        outbox.post('updateKept', {add: ['a']});
        outbox.post('addStats', {swipes: 1});
        const settled = outbox.settled();
        await settle();
        bridge.open()[0].fail(500);
        assert.equal(await settled, false);
        assert.equal(outbox.state, 'unsaved');
        assert.equal(outbox.problem, 'failed');
        assert.equal(await outbox.settled(), false, 'settled waits while nothing is in flight');
        assert.deepEqual(methods(bridge.calls), ['updateKept']);
        assert.deepEqual(methods(stored()), ['updateKept', 'addStats']);
      });

  test(
      'retries wait twice as long each time, up to a limit, and start over after a success',
      async () => {
        const outbox = new Outbox(storage);
        outbox.post('addStats', {swipes: 1});
        await settle();
        const delays = [1000, 2000, 4000, 8000, 15000, 15000];
        for (const delay of delays) {
          bridge.open()[0].fail();
          await settle();
          const before = bridge.calls.length;
          mock.timers.tick(delay - 1);
          await settle();
          assert.equal(bridge.calls.length, before, `retried before ${delay} ms`);
          mock.timers.tick(1);
          await settle();
          assert.equal(bridge.calls.length, before + 1, `not retried at ${delay} ms`);
        }
        bridge.open()[0].resolve({});
        await outbox.idle();
        assert.equal(outbox.problem, '');

        outbox.post('addStats', {swipes: 2});
        await settle();
        bridge.open()[0].fail();
        await settle();
        const before = bridge.calls.length;
        mock.timers.tick(1000);
        await settle();
        assert.equal(bridge.calls.length, before + 1, 'the delay did not start over');
      });

  test('the browser coming back online retries at once', async () => {
    const outbox = new Outbox(storage);
    outbox.post('addStats', {swipes: 1});
    await settle();
    bridge.open()[0].fail();
    await settle();
    assert.equal(outbox.problem, 'offline');
    bridge.on('addStats', () => ({}));
    dispatchWindowEvent('online');
    await outbox.idle();
    assert.equal(outbox.state, 'saved');
    assert.equal(bridge.calls.length, 2);
  });

  test('a write the program refuses for good is dropped and the next one goes', async () => {
    for (const status of [400, 404, 405, 413]) {
      bridge.reset();
      storage.clear();
      bridge.on('addStats', () => ({}));
      const outbox = new Outbox(storage);
      outbox.post('updateKept', {add: ['a']});
      outbox.post('addStats', {swipes: 1});
      await settle();
      bridge.open()[0].fail(status);
      await outbox.idle();
      assert.deepEqual(methods(bridge.calls), ['updateKept', 'addStats'], `status ${status}`);
      assert.equal(outbox.state, 'saved', `status ${status}`);
      assert.equal(storage.length, 0, `status ${status}`);
    }
  });

  test('a refusal from another program at the address keeps the write for DedoDurur', async () => {
    const outbox = new Outbox(storage);
    outbox.post('updateKept', {add: ['a']});
    await settle();
    bridge.open()[0].fail(404, {foreign: true});
    await settle();
    bridge.on('updateKept', () => ({}));
    assert.equal(outbox.state, 'unsaved');
    assert.equal(outbox.problem, 'elsewhere');
    assert.deepEqual(outbox.waitingMethods, ['updateKept']);
    outbox.retry();
    await outbox.idle();
    assert.equal(outbox.state, 'saved');
    assert.deepEqual(methods(bridge.calls), ['updateKept', 'updateKept']);
  });

  test('waiting changes are named by what they change', () => {
    const cases = [
      [[], 'no changes'],
      [['bagChange'], '1 change to the junk bag'],
      [['bagChange', 'bagChange', 'updateKept'], '2 changes to the junk bag and 1 to the kept list'],
      [['addStats', 'setSettings', 'other'], '1 change to the settings, 1 to the statistics and 1 other'],
    ];
    for (const [waiting, text] of cases) assert.equal(describeWaiting(waiting), text);
  });

  test('listeners hear saving, then unsaved until a retry is taken, then saved', async () => {
    const outbox = new Outbox(storage);
    const heard = [];
    outbox.onChange((state) => {
      if (heard.at(-1) !== state) heard.push(state);
    });
    outbox.post('addStats', {swipes: 1});
    await settle();
    bridge.open()[0].fail();
    await settle();
    bridge.on('addStats', () => ({}));
    outbox.retry();
    await outbox.idle();
    assert.deepEqual(heard, ['saving', 'unsaved', 'saved']);
  });
});
