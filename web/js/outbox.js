// Writes to the plugin, one at a time and in the order they were made: the kept list and the
// statistics take deltas, which must not overtake each other on parallel connections.
// Every write is kept in the browser's storage until the program has answered it, so that
// nothing is lost while the program is down, and a later page (after a reload or a restart of
// the program) sends what an earlier one could not.
import {send} from './native.js';

const STORE_KEY = 'dedodurur.outbox';
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 15000;
// Answers that will never change on a retry: the write is dropped rather than block the rest.
const PERMANENT = new Set([400, 404, 405, 413]);

export class Outbox {
  #queue = [];
  #busy = false;
  // '', 'offline' (no answer), 'refused' (the program does not know this page: restarted with
  // another token) or 'failed' (another refusal).
  #problem = '';
  #retryDelay = FIRST_RETRY_MS;
  #retryTimer = 0;
  #idleWaiters = [];
  #settleWaiters = [];
  #listeners = new Set();
  #storage;
  #inherited = 0;

  constructor(storage = safeStorage()) {
    this.#storage = storage;
    this.#queue = readStored(storage);
    this.#inherited = this.#queue.length;
    window.addEventListener('online', () => this.retry());
  }

  // How many writes an earlier page left unsent; they go first, once `resume` is called.
  get inherited() {
    return this.#inherited;
  }

  // Writes an earlier page left that the caller decided not to send (another library's).
  discardInherited() {
    this.#queue.splice(0, this.#inherited);
    this.#inherited = 0;
    this.#persist();
    this.#notify();
  }

  inheritedOptions() {
    return this.#queue.slice(0, this.#inherited).map((op) => op.options);
  }

  resume() {
    this.#inherited = 0;
    this.#pump();
  }

  // `coalesce`: a queued write of the same method is replaced (whole-list writes such as
  // setBag, where only the newest list matters). The one in flight is never replaced.
  post(method, options, {coalesce = false} = {}) {
    const first = this.#busy ? 1 : 0;
    // The newest: an older one may stand behind another while the one in flight failed.
    const queued = coalesce && this.#queue.slice(first).findLast((op) => op.method === method);
    if (queued)
      queued.options = options;
    else
      this.#queue.push({method, options});
    this.#persist();
    this.#notify();
    if (this.#inherited === 0) this.#pump();
  }

  get pending() {
    return this.#busy || this.#queue.length > 0;
  }

  // 'saved', 'saving', or 'unsaved' (writes wait for the program to answer again).
  get state() {
    if (this.#queue.length === 0) return 'saved';
    return this.#problem ? 'unsaved' : 'saving';
  }

  get problem() {
    return this.#problem;
  }

  get size() {
    return this.#queue.length;
  }

  idle() {
    if (!this.pending) return Promise.resolve();
    return new Promise((resolve) => this.#idleWaiters.push(resolve));
  }

  // Resolves once everything is sent, or as soon as a write could not be: true when all went.
  settled() {
    if (!this.pending) return Promise.resolve(true);
    if (this.#problem && !this.#busy) return Promise.resolve(false);
    return new Promise((resolve) => this.#settleWaiters.push(resolve));
  }

  onChange(listener) {
    this.#listeners.add(listener);
  }

  retry() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = 0;
    if (this.#inherited === 0) this.#pump();
  }

  async #pump() {
    if (this.#busy || this.#queue.length === 0) return;
    this.#busy = true;
    this.#notify();
    let failed = false;
    while (this.#queue.length > 0) {
      const op = this.#queue[0];
      try {
        await send(op.method, op.options);
      } catch (error) {
        if (!PERMANENT.has(error.status)) {
          failed = true;
          this.#problem = problemOf(error);
          break;
        }
        console.warn(`DedoDurur.${op.method} was refused and is dropped:`, error);
      }
      this.#queue.shift();
      this.#persist();
      this.#problem = '';
      this.#retryDelay = FIRST_RETRY_MS;
    }
    this.#busy = false;
    this.#notify();
    for (const resolve of this.#settleWaiters.splice(0)) resolve(!failed);
    if (failed) {
      this.#retryTimer = setTimeout(() => this.retry(), this.#retryDelay);
      this.#retryDelay = Math.min(LAST_RETRY_MS, this.#retryDelay * 2);
      return;
    }
    for (const resolve of this.#idleWaiters.splice(0)) resolve();
  }

  #persist() {
    try {
      if (this.#queue.length === 0)
        this.#storage?.removeItem(STORE_KEY);
      else
        this.#storage?.setItem(STORE_KEY, JSON.stringify(this.#queue));
    } catch (error) {
      // A full or disabled storage leaves the writes in memory only; they are still sent.
      console.warn('the unsent changes could not be kept in the browser:', error);
    }
  }

  #notify() {
    for (const listener of this.#listeners) listener(this.state, this);
  }
}

export function problemOf(error) {
  if (!error.status) return 'offline';
  return error.status === 401 || error.status === 403 ? 'refused' : 'failed';
}

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function readStored(storage) {
  try {
    const stored = JSON.parse(storage?.getItem(STORE_KEY) || '[]');
    return Array.isArray(stored) ?
        stored.filter((op) => op && typeof op.method === 'string' && op.options) :
        [];
  } catch {
    return [];
  }
}
