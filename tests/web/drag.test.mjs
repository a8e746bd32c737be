// Drags on a card: which way a release swipes, the slop under which a press stays a tap, the
// threshold that follows the card's width, and the click that ends a drag being swallowed.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';

import {attachDrag, swipeDirection} from '../../web/js/drag.js';

test('the direction of a release', () => {
  const cases = [
    // dx, dy, threshold, direction
    [0, 0, 100, null],
    [100, 0, 100, null],
    [101, 0, 100, 'right'],
    [-100, 0, 100, null],
    [-101, 0, 100, 'left'],
    [0, -100, 100, null],
    [0, -101, 100, 'up'],
    // Down is no swipe, however far.
    [0, 500, 100, null],
    // Up needs to be the larger part of the move; otherwise the side wins.
    [150, -120, 100, 'right'],
    [-150, -120, 100, 'left'],
    [120, -150, 100, 'up'],
    [-120, -150, 100, 'up'],
    // A tie between up and a side goes to the side.
    [150, -150, 100, 'right'],
    // Downwards with enough to the side is a side swipe.
    [50, 200, 30, 'right'],
  ];
  for (const [dx, dy, threshold, direction] of cases) {
    assert.equal(swipeDirection(dx, dy, threshold), direction, `(${dx}, ${dy}) past ${threshold}`);
  }
});

// A card with the EventTarget surface attachDrag uses, and the pointer's life on it.
class FakeCard {
  listeners = new Map();
  captured = [];
  constructor(width) {
    this.clientWidth = width;
  }
  addEventListener(type, listener, options) {
    this.listeners.set(type, {listener, options});
  }
  setPointerCapture(id) {
    this.captured.push(id);
  }
  fire(type, fields = {}) {
    const event = {
      type,
      pointerId: 1,
      isPrimary: true,
      button: 0,
      clientX: 0,
      clientY: 0,
      target: 'button under the pointer',
      stopped: false,
      prevented: false,
      stopPropagation() {
        this.stopped = true;
      },
      preventDefault() {
        this.prevented = true;
      },
      ...fields,
    };
    this.listeners.get(type)?.listener(event);
    return event;
  }
  // Presses at (100, 100), moves by each of `moves` from there, and lets go at the last.
  drag(moves, {end = 'pointerup', ...fields} = {}) {
    this.fire('pointerdown', {clientX: 100, clientY: 100, ...fields});
    for (const [dx, dy] of moves) {
      this.fire('pointermove', {clientX: 100 + dx, clientY: 100 + dy, ...fields});
    }
    const [dx, dy] = moves.at(-1) || [0, 0];
    return this.fire(end, {clientX: 100 + dx, clientY: 100 + dy, ...fields});
  }
}

function attached(width = 400, active = true) {
  const card = new FakeCard(width);
  const seen = {moves: [], releases: [], taps: []};
  attachDrag(card, {
    isActive: () => active,
    onMove: (dx, dy, direction) => seen.moves.push([dx, dy, direction]),
    onRelease: (direction, dx, dy) => seen.releases.push([direction, dx, dy]),
    onTap: (target) => seen.taps.push(target),
  });
  return {card, seen};
}

describe('attachDrag', () => {
  test('a press that moves less than the slop is a tap on what is under it', () => {
    const {card, seen} = attached();
    card.drag([[5, 5], [7, 0]]);
    assert.deepEqual(seen.moves, []);
    assert.deepEqual(seen.releases, []);
    assert.deepEqual(seen.taps, ['button under the pointer']);
    assert.deepEqual(card.captured, [], 'a tap must not capture the pointer');
    assert.equal(card.fire('click').stopped, false, 'the tap\'s click must reach the button');
  });

  test('past the slop the card follows, the pointer is captured and the click is swallowed', () => {
    const {card, seen} = attached();
    card.drag([[8, 0], [40, 10]]);
    assert.deepEqual(seen.moves, [[8, 0, null], [40, 10, null]]);
    assert.deepEqual(seen.releases, [[null, 40, 10]]);
    assert.deepEqual(seen.taps, []);
    assert.deepEqual(card.captured, [1]);
    assert.equal(card.listeners.get('click').options?.capture, true);
    const click = card.fire('click');
    assert.ok(click.stopped && click.prevented, 'the click ending a drag went through');
    assert.equal(card.fire('click').stopped, false, 'only the one click is swallowed');
  });

  test('the threshold is a quarter of the card, at most 120 px', () => {
    const cases = [
      // width, distance, direction
      [400, 100, null],
      [400, 101, 'right'],
      [200, 51, 'right'],
      [1000, 120, null],
      [1000, 121, 'right'],
    ];
    for (const [width, distance, direction] of cases) {
      const {card, seen} = attached(width);
      card.drag([[distance, 0]]);
      assert.deepEqual(seen.releases, [[direction, distance, 0]], `${distance} on ${width}`);
    }
  });

  test('a cancelled drag springs back, and a cancelled press is no tap', () => {
    const dragged = attached();
    dragged.card.drag([[300, 0]], {end: 'pointercancel'});
    assert.deepEqual(dragged.seen.releases, [[null, 300, 0]]);

    const pressed = attached();
    pressed.card.drag([], {end: 'pointercancel'});
    assert.deepEqual(pressed.seen.taps, []);
    assert.deepEqual(pressed.seen.releases, []);
  });

  test('presses the card does not take are ignored', () => {
    const cases = [
      ['an inactive card', {}, false],
      ['a second finger', {isPrimary: false}, true],
      ['the right button', {button: 2}, true],
    ];
    for (const [name, fields, active] of cases) {
      const {card, seen} = attached(400, active);
      card.drag([[300, 0]], fields);
      assert.deepEqual(seen, {moves: [], releases: [], taps: []}, name);
    }
  });

  test('another pointer neither moves nor ends the drag', () => {
    const {card, seen} = attached();
    card.fire('pointerdown', {clientX: 100, clientY: 100});
    card.fire('pointermove', {clientX: 400, clientY: 100, pointerId: 2});
    card.fire('pointerup', {clientX: 400, clientY: 100, pointerId: 2});
    assert.deepEqual(seen, {moves: [], releases: [], taps: []});
    card.fire('pointermove', {clientX: 300, clientY: 100});
    card.fire('pointerup', {clientX: 300, clientY: 100});
    assert.deepEqual(seen.releases, [['right', 200, 0]]);
  });

  test('a pointer gone before its capture still ends the drag', () => {
    const {card, seen} = attached();
    card.setPointerCapture = () => {
      throw new Error('InvalidPointerId');
    };
    card.drag([[200, 0]]);
    assert.deepEqual(seen.releases, [['right', 200, 0]]);
  });
});
