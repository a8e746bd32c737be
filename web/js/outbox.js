// Writes to the plugin, one at a time and in the order they were made: the kept list and the
// statistics take deltas, which must not overtake each other on parallel connections.
// Every write is kept in the browser's storage until the program has answered it, so that
// nothing is lost while the program is down, and a later page (after a reload or a restart of
// the program) sends what an earlier one could not.
//
// The storage is shared by every tab of the origin, so one tab at a time sends (the holder of a
// Web Lock; when it closes the next tab in line takes over). Each write is its own storage entry,
// written once and removed once answered: no tab ever writes the queue back as it saw it, which
// would bring back writes another tab has sent meanwhile. The other tabs add their entries and
// wake the sender over a BroadcastChannel.
import {formatCount} from './format.js';
import {send} from './native.js';

const LEGACY_KEY = 'dedodurur.outbox';  // the whole queue as one list, as older pages kept it
const ENTRY_PREFIX = 'dedodurur.outbox/';
const LOCK = 'dedodurur.outbox';
const FIRST_RETRY_MS = 1000;
const LAST_RETRY_MS = 15000;
// Answers that will never change on a retry: the write is dropped rather than block the rest.
// Only the program's own answers count: another program that took the address over after a
// restart answers 404 to everything, and the writes must wait for DedoDurur, not be dropped.
const PERMANENT = new Set([400, 404, 405, 413]);
// A change of the bag: items added and removed, applied by the sender to the bag the program
// holds, so that the bags of two tabs never overwrite each other.
export const BAG_CHANGE = 'bagChange';

export class Outbox {
  #busy = false;
  #sender = false;
  #releaseLock = null;
  // '', 'offline' (no answer), 'refused' (the program does not know this page: restarted with
  // another token) or 'failed' (another refusal).
  #problem = '';
  #retryDelay = FIRST_RETRY_MS;
  #retryTimer = 0;
  #idleWaiters = [];
  #settleWaiters = [];
  #listeners = new Set();
  #storage;
  #channel = null;
  // Entries the storage did not take (full or disabled): sent from memory by this tab.
  #memory = new Map();
  #inherited = new Set();
  #inFlight = new Set();
  // Entries are never changed once written, so each is parsed once.
  #parsed = new Map();
  #tab = randomId().slice(0, 8);
  #counter = 0;

  constructor(storage = safeStorage()) {
    this.#storage = storage;
    this.#adoptLegacy();
    this.#inherited = new Set(this.#entries().map(({key}) => key));
    window.addEventListener('online', () => this.retry());
    // Another page's entries reach this page's view of the storage a little after its message
    // may have: the sender looks again when they do.
    window.addEventListener('storage', (event) => {
      if (event.key === null || event.key?.startsWith(ENTRY_PREFIX)) this.#heard({type: 'stored'});
    });
    // Without locks every page sends on its own, as there is no way to choose one.
    if (globalThis.navigator?.locks && typeof BroadcastChannel === 'function') {
      this.#channel = new BroadcastChannel(LOCK);
      this.#channel.onmessage = ({data}) => this.#heard(data);
      // A sender the program no longer knows (restarted) finds out now and hands over to this
      // page, rather than at its next retry.
      if (this.#inherited.size > 0) this.#channel.postMessage({type: 'retry'});
    }
    this.#requestLock();
  }

  // How many writes an earlier page left unsent; they go first, once `resume` is called.
  get inherited() {
    return this.#inherited.size;
  }

  // Writes an earlier page left that the caller decided not to send (another library's).
  discardInherited() {
    for (const key of this.#inherited) this.#remove(key);
    this.#inherited.clear();
    this.#changed();
  }

  inheritedOptions() {
    return this.#entries().filter(({key}) => this.#inherited.has(key)).map(({op}) => op.options);
  }

  resume() {
    this.#inherited.clear();
    this.#pump();
  }

  // `coalesce`: a queued write of the same method is replaced (whole-value writes such as
  // setSettings, where only the newest matters). An entry is never changed in place: the old
  // one is removed and the new one goes last, so that a sender reading the old one sends it
  // whole or not at all.
  post(method, options, {coalesce = false} = {}) {
    if (coalesce) {
      for (const {key, op} of this.#entries())
        if (op.method === method && !this.#inherited.has(key) && !this.#inFlight.has(key))
          this.#remove(key);
    }
    const key = `${ENTRY_PREFIX}${String(Date.now()).padStart(15, '0')}-${this.#tab}-${
        String(this.#counter++).padStart(9, '0')}`;
    this.#write(key, {method, options});
    this.#channel?.postMessage({type: 'posted'});
    this.#changed();
    this.#pump();
  }

  get pending() {
    return this.#busy || this.size > 0;
  }

  // 'saved', 'saving', or 'unsaved' (writes wait for the program to answer again).
  get state() {
    if (this.size === 0) return 'saved';
    return this.#problem ? 'unsaved' : 'saving';
  }

  get problem() {
    return this.#problem;
  }

  // The methods of the writes waiting, oldest first.
  get waitingMethods() {
    return this.#entries().map(({op}) => op.method);
  }

  get size() {
    return this.#entries().length;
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
    if (this.#sender)
      this.#pump();
    else
      this.#channel?.postMessage({type: 'retry'});
  }

  #requestLock() {
    if (!globalThis.navigator?.locks) {
      this.#sender = true;
      return;
    }
    navigator.locks.request(LOCK, () => new Promise((release) => {
      this.#sender = true;
      this.#releaseLock = release;
      this.#pump();
    }));
  }

  // The program does not know this page (it was restarted): a newer page may be waiting for
  // the lock, and can send what this one cannot. This one lines up again after a while, in
  // case it is the only page.
  #handOver() {
    if (!this.#releaseLock) return false;
    this.#sender = false;
    this.#releaseLock();
    this.#releaseLock = null;
    setTimeout(() => this.#requestLock(), this.#retryDelay);
    return true;
  }

  #heard(message) {
    if (message?.type === 'posted' || message?.type === 'retry' || message?.type === 'stored') {
      if (this.#sender) this.retry();
    } else if (message?.type === 'state' && !this.#sender) {
      // Another page's refusal is about its own address, not this one's.
      this.#problem = message.problem === 'refused' ? '' : String(message.problem || '');
    }
    this.#changed();
  }

  async #pump() {
    if (!this.#sender || this.#busy || this.#inherited.size > 0) return;
    this.#busy = true;
    this.#notify();
    let failed = false;
    for (;;) {
      const entries = this.#entries();
      if (entries.length === 0) break;
      // Consecutive bag changes go as one read and one write of the bag.
      let batch = 1;
      if (entries[0].op.method === BAG_CHANGE) {
        while (batch < entries.length && entries[batch].op.method === BAG_CHANGE) batch += 1;
      }
      const taken = entries.slice(0, batch);
      this.#inFlight = new Set(taken.map(({key}) => key));
      try {
        await this.#send(taken.map(({op}) => op));
      } catch (error) {
        if (!(error.ours && PERMANENT.has(error.status))) {
          failed = true;
          this.#problem = problemOf(error);
          break;
        }
        console.warn(`DedoDurur.${taken[0].op.method} was refused and is dropped:`, error);
      }
      for (const {key} of taken) this.#remove(key);
      this.#problem = '';
      this.#retryDelay = FIRST_RETRY_MS;
      this.#channel?.postMessage({type: 'state', problem: ''});
      this.#notify();
    }
    this.#busy = false;
    this.#inFlight.clear();
    this.#channel?.postMessage({type: 'state', problem: this.#problem});
    this.#notify();
    for (const resolve of this.#settleWaiters.splice(0)) resolve(!failed);
    if (failed) {
      const handedOver = this.#problem === 'refused' && this.#handOver();
      if (!handedOver) this.#retryTimer = setTimeout(() => this.retry(), this.#retryDelay);
      this.#retryDelay = Math.min(LAST_RETRY_MS, this.#retryDelay * 2);
      return;
    }
    for (const resolve of this.#idleWaiters.splice(0)) resolve();
  }

  async #send(ops) {
    if (ops[0].method !== BAG_CHANGE) return send(ops[0].method, ops[0].options);
    const answer = await send('getBag', {});
    let keys = Array.isArray(answer?.keys) ? answer.keys : [];
    for (const {options} of ops) {
      const removed = new Set(options.remove || []);
      keys = keys.filter((key) => !removed.has(key));
      const present = new Set(keys);
      for (const key of options.add || []) {
        if (!present.has(key)) keys.push(key);
        present.add(key);
      }
    }
    return send('setBag', {keys});
  }

  // Every queued write of the origin, oldest first.
  #entries() {
    const found = new Map(this.#memory);
    const parsed = new Map();
    try {
      const storage = this.#storage;
      for (let i = 0; storage && i < storage.length; i += 1) {
        const key = storage.key(i);
        if (!key?.startsWith(ENTRY_PREFIX) || found.has(key)) continue;
        const op = this.#parsed.has(key) ? this.#parsed.get(key) : parse(storage.getItem(key));
        parsed.set(key, op);
        if (op) found.set(key, op);
      }
      this.#parsed = parsed;
    } catch {
      // An unreadable storage leaves what this page keeps in memory.
    }
    return [...found].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
        .map(([key, op]) => ({key, op}));
  }

  #write(key, op) {
    try {
      if (!this.#storage) throw new Error('no storage');
      this.#storage.setItem(key, JSON.stringify(op));
    } catch (error) {
      // A full or disabled storage leaves the write in memory only; it is still sent.
      console.warn('the unsent changes could not be kept in the browser:', error);
      this.#memory.set(key, op);
    }
  }

  #remove(key) {
    this.#memory.delete(key);
    try {
      this.#storage?.removeItem(key);
    } catch {
      // Nothing to do: the entry was only in memory.
    }
  }

  // Queues of an older page, kept as one list, become entries (once, by whichever page reads
  // them first).
  #adoptLegacy() {
    let list;
    try {
      list = JSON.parse(this.#storage?.getItem(LEGACY_KEY) || '[]');
      this.#storage?.removeItem(LEGACY_KEY);
    } catch {
      list = [];
    }
    if (!Array.isArray(list)) return;
    list.forEach((op, index) => {
      if (!isOp(op)) return;
      this.#write(`${ENTRY_PREFIX}${'0'.repeat(15)}-legacy-${String(index).padStart(9, '0')}`,
                  {method: op.method, options: op.options});
    });
  }

  #changed() {
    this.#notify();
    if (this.#sender) return;
    if (this.size === 0) {
      for (const resolve of this.#settleWaiters.splice(0)) resolve(true);
      for (const resolve of this.#idleWaiters.splice(0)) resolve();
    } else if (this.#problem) {
      for (const resolve of this.#settleWaiters.splice(0)) resolve(false);
    }
  }

  #notify() {
    for (const listener of this.#listeners) listener(this.state, this);
  }
}

// 'offline' (no answer), 'elsewhere' (another program answers at the address), 'refused' (the
// program does not know this page) or 'failed'.
export function problemOf(error) {
  if (!error.status) return 'offline';
  if (error.ours === false) return 'elsewhere';
  return error.status === 401 || error.status === 403 ? 'refused' : 'failed';
}

const KINDS = [
  [BAG_CHANGE, 'to the junk bag'],
  ['updateKept', 'to the kept list'],
  ['setFavorite', 'to favourites'],
  ['setSettings', 'to the settings'],
  ['addStats', 'to the statistics'],
];

// "3 changes to the junk bag and 1 to the kept list", from the methods of waiting writes.
export function describeWaiting(methods) {
  const parts = [];
  let others = methods.length;
  for (const [method, what] of KINDS) {
    const count = methods.filter((m) => m === method).length;
    if (count === 0) continue;
    others -= count;
    parts.push(`${formatCount(count)} ${
        parts.length === 0 ? (count === 1 ? 'change' : 'changes') + ' ' : ''}${what}`);
  }
  if (others > 0) parts.push(`${formatCount(others)} other${others === 1 ? '' : 's'}`);
  if (parts.length <= 1) return parts[0] ?? 'no changes';
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

// An id no other delta of any page will have.
export function randomId() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  if (globalThis.crypto?.getRandomValues)
    crypto.getRandomValues(bytes);
  else
    bytes.forEach((_, i) => (bytes[i] = Math.floor(Math.random() * 256)));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function isOp(op) {
  return Boolean(op && typeof op.method === 'string' && op.options);
}

function parse(text) {
  try {
    const op = JSON.parse(text);
    return isOp(op) ? op : null;
  } catch {
    return null;
  }
}
