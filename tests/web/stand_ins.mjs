// What the web modules find in a browser, reduced to what they touch: the bridge's plugin object
// (every call recorded, answered when the test says), the browser's storage, and window events.
// Imported before the modules, since native.js looks up the plugin once, as it loads.
import {afterEach, beforeEach, mock} from 'node:test';

// A storage with the Storage methods the modules call; `failing` makes writes throw, as a full
// or disabled storage does.
export class MemoryStorage {
  #items = new Map();
  failing = false;

  getItem(key) {
    return this.#items.has(key) ? this.#items.get(key) : null;
  }
  setItem(key, value) {
    if (this.failing) throw new Error('QuotaExceededError');
    this.#items.set(key, String(value));
  }
  removeItem(key) {
    this.#items.delete(key);
  }
  clear() {
    this.#items.clear();
  }
  get length() {
    return this.#items.size;
  }
  key(index) {
    return [...this.#items.keys()][index] ?? null;
  }
}

// One call of a plugin method, open until the test (or a handler) answers it.
class Call {
  constructor(method, options) {
    this.method = method;
    this.options = options;
    this.promise = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
  }
  // A call that never reached the method, as the bridge rejects it: `status` is the HTTP
  // status, none when there was no answer at all.
  // Refused by the program with `status`, or unanswered without one; `foreign`: refused by
  // another program at the address, which says nothing of its own reasons.
  fail(status, {foreign = false} = {}) {
    const error = new Error(status ? `HTTP ${status}` : 'network error');
    if (status) {
      error.status = status;
      error.ours = !foreign;
    }
    this.reject(error);
  }
}

export class FakeBridge {
  // Every call, in the order they were made.
  calls = [];
  #handlers = new Map();

  // Answers every later call of `method` at once with handler(options); a handler that throws
  // makes the call reject with that error.
  on(method, handler) {
    this.#handlers.set(method, handler);
  }

  // Leaves later calls of `method` open, to be answered by the test.
  off(method) {
    this.#handlers.delete(method);
  }

  reset() {
    this.calls = [];
    this.#handlers.clear();
  }

  // The calls still waiting for an answer.
  open() {
    return this.calls.filter((call) => !call.answered);
  }

  invoke(method, options) {
    const call = new Call(method, structuredClone(options));
    this.calls.push(call);
    call.promise.then(() => (call.answered = true), () => (call.answered = true));
    const handler = this.#handlers.get(method);
    if (handler) {
      try {
        call.resolve(handler(call.options));
      } catch (error) {
        call.reject(error);
      }
    }
    return call.promise;
  }
}

export const bridge = new FakeBridge();
export const storage = new MemoryStorage();

const windowListeners = new Map();
globalThis.window = {
  Bridge: {
    plugins: {
      DedoDurur: new Proxy({}, {get: (_, method) => (options) => bridge.invoke(method, options)}),
      // Its calls are recorded as `Library.METHOD`.
      Library: new Proxy(
          {}, {get: (_, method) => (options) => bridge.invoke(`Library.${method}`, options)}),
    },
    convertFileSrc: (path) => `file://${path}`,
  },
  localStorage: storage,
  addEventListener(type, listener) {
    if (!windowListeners.has(type)) windowListeners.set(type, new Set());
    windowListeners.get(type).add(listener);
  },
};

// Forgets the listeners added so far, so that a test hears only the objects it made.
export function forgetWindowListeners() {
  windowListeners.clear();
}

// Delivers a window event (such as 'online') to the listeners the modules added.
export function dispatchWindowEvent(type) {
  for (const listener of windowListeners.get(type) || []) listener({type});
}

// Lets every promise chain that can move on do so: the modules' work between two answers is
// all promise continuations, which run before the next macrotask.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// Gives every test of the calling file fresh stand-ins: no calls recorded, empty storage that
// takes writes, no window listeners, and fake timers, since the outbox's retries would
// otherwise keep the process alive after a test is over. Its warnings are kept quiet.
export function useFreshStandIns() {
  beforeEach(() => {
    bridge.reset();
    storage.clear();
    storage.failing = false;
    forgetWindowListeners();
    mock.timers.enable({apis: ['setTimeout']});
    mock.method(console, 'warn', () => {});
  });
  afterEach(() => {
    mock.timers.reset();
    mock.restoreAll();
  });
}

// The program's catalog as the Library plugin pages, counts and finds it: assets in the order
// they were taken in (each its row number), cursors that are keyset positions, marks that name
// the newest row. `indexing` is what counts answers for it. Answers the calls of `bridge`.
export class FakeCatalog {
  #rows = [];
  #nextRow = 1;
  indexing = null;

  constructor(items = []) {
    for (const item of items) this.add(item);
  }

  add(item) {
    this.#rows.push({row: this.#nextRow++, item: structuredClone(item)});
  }

  remove(uri) {
    this.#rows = this.#rows.filter((row) => row.item.uri !== uri);
  }

  has(uri) {
    return this.#rows.some((row) => row.item.uri === uri);
  }

  // Answers Library.page, counts and items from now on.
  install() {
    bridge.on('Library.page', (options) => this.page(options));
    bridge.on('Library.counts', (options) => this.counts(options));
    bridge.on('Library.items', (options) => this.items(options));
  }

  static #key(order, {row, item}) {
    const taken = item.taken || 0;
    const bytes = item.bytes ?? item.size ?? 0;
    if (order === 'newest') return [-taken, -row];
    if (order === 'largest') return [-bytes, taken, row];
    return [taken, row];
  }

  static #compare(a, b) {
    for (let i = 0; i < a.length; i += 1)
      if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }

  page({order = 'oldest', excluded = [], kinds, limit = 100, after, since} = {}) {
    const sortBy = order === 'month' ? 'oldest' : order;
    let rows = this.#rows.filter(({item}) => !excluded.includes(item.source) &&
        (!kinds || kinds.includes(item.type === 'video' ? 'video' : 'image')));
    if (since !== undefined) rows = rows.filter(({row}) => row > Number(since));
    const keyed = rows.map((row) => ({key: FakeCatalog.#key(sortBy, row), row}))
                      .sort((a, b) => FakeCatalog.#compare(a.key, b.key));
    let start = 0;
    if (after !== undefined) {
      const cursor = JSON.parse(after);
      if (cursor.order !== sortBy) throw new Error('a cursor of another order');
      start = keyed.findIndex(({key}) => FakeCatalog.#compare(key, cursor.key) > 0);
      if (start < 0) start = keyed.length;
    }
    const taken = keyed.slice(start, start + limit);
    const more = start + limit < keyed.length;
    return {
      items: taken.map(({row}) => structuredClone(row.item)),
      next: more ? JSON.stringify({order: sortBy, key: taken.at(-1).key}) : null,
      mark: String(this.#nextRow - 1),
    };
  }

  counts({uris} = {}) {
    const wanted = uris ? new Set(uris) : null;
    const sources = new Map();
    let total = 0;
    for (const {item} of this.#rows) {
      if (wanted && !wanted.has(item.uri)) continue;
      const entry = sources.get(item.source) ?? {label: item.source, image: 0, video: 0};
      entry[item.type === 'video' ? 'video' : 'image'] += 1;
      sources.set(item.source, entry);
      total += 1;
    }
    return {total, sources: [...sources.values()], indexing: this.indexing};
  }

  items({uris}) {
    const byUri = new Map(this.#rows.map(({item}) => [item.uri, item]));
    return {items: uris.filter((uri) => byUri.has(uri)).map((uri) => structuredClone(byUri.get(uri)))};
  }
}
