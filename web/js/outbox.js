// Writes to the plugin, one at a time and in the order they were made: the kept list and the
// statistics take deltas, which must not overtake each other on parallel connections.
import {call, sendOnExit} from './native.js';

export class Outbox {
  #queue = [];
  #busy = false;
  #idleWaiters = [];
  #listeners = new Set();

  // `coalesce`: a queued write of the same method is replaced (whole-list writes such as
  // setBag, where only the newest list matters).
  post(method, options, {coalesce = false} = {}) {
    const queued = coalesce && this.#queue.find((op) => op.method === method);
    if (queued) {
      queued.options = options;
      return;
    }
    this.#queue.push({method, options});
    this.#notify();
    this.#pump();
  }

  get pending() {
    return this.#busy || this.#queue.length > 0;
  }

  idle() {
    if (!this.pending) return Promise.resolve();
    return new Promise((resolve) => this.#idleWaiters.push(resolve));
  }

  onChange(listener) {
    this.#listeners.add(listener);
  }

  // The page is going away: what has not been sent yet goes as beacons.
  flushOnExit() {
    for (const op of this.#queue.splice(0)) sendOnExit(op.method, op.options);
  }

  async #pump() {
    if (this.#busy) return;
    this.#busy = true;
    while (this.#queue.length > 0) {
      const op = this.#queue.shift();
      await call(op.method, op.options);
    }
    this.#busy = false;
    this.#notify();
    for (const resolve of this.#idleWaiters.splice(0)) resolve();
  }

  #notify() {
    for (const listener of this.#listeners) listener(this.pending);
  }
}
