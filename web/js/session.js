// The library as the person sorts it: a window of items around the card on screen, the junk
// bag, the kept list, the settings and the counts. The page never holds the whole library: it
// takes it a page at a time in the order the settings choose (Library.page), a page ahead of
// the swipes, drops what lies well behind the card on screen, and counts from the catalog
// (Library.counts) less what the bag and the kept list hold. Every change is saved as it
// happens.
import {totalBytes} from './asset_files.js';
import {countsOf, emptyCounts, itemsOf, libraryCounts, page} from './library.js';
import {call} from './native.js';
import {BAG_CHANGE, Outbox, randomId} from './outbox.js';

export const DEFAULT_SETTINGS =
    Object.freeze({excludedLabels: [], videos: true, photos: true, order: 'oldest'});
export const ORDERS = Object.freeze([
  {order: 'oldest', name: 'Oldest first'},
  {order: 'newest', name: 'Newest first'},
  {order: 'largest', name: 'Largest first'},
  {order: 'month', name: 'By month'},
]);
export const KINDS = Object.freeze([
  {kind: 'image', setting: 'photos', name: 'Photos'},
  {kind: 'video', setting: 'videos', name: 'Videos'},
]);
// The plugin's own labels; others the catalog counts are added after them.
const KNOWN_LABELS = ['Camera/', 'Screenshots/', 'WhatsApp/', 'Telegram/'];
const INSPECT_CHUNK = 500;
// The steps undo and redo go through, kept beside the unsent writes so that a reload keeps them.
const HISTORY_KEY = 'dedodurur.history';
const HISTORY_LIMIT = 200;
const STEP_ACTIONS = new Set(['junk', 'keep', 'favorite', 'bag']);
// Items per page; a test may ask for smaller pages through this key, to see the paging.
export const PAGE_SIZE_KEY = 'dedodurur.pageSize';
const PAGE_SIZE = 100;
// Items kept behind the card on screen; undo finds older ones again by URI.
const BEHIND = 20;
// The most a page may hold: arrivals that may fall within the window, and runs of items sorted
// already, are asked for so.
const LARGEST_PAGE = 1000;

export class Session {
  // The window: `queue[position]` is the card on screen; what lies before it was decided.
  queue = [];
  position = 0;
  byUri = new Map();  // the window's items
  bag = new Set();
  kept = new Set();
  settings = {...DEFAULT_SETTINGS};
  limited = false;  // access to some albums only
  // While the catalog still reads the folder for the first time: {done, estimate}.
  indexing = null;
  // True from a new order or filter until its first page is in.
  loading = true;
  // Whether the catalog's counts are in yet; `countsLoaded` resolves once they and the bag's
  // and kept list's are.
  countsKnown = false;
  countsLoaded = Promise.resolve();
  outbox = new Outbox();
  // Steps as {action: 'junk' | 'keep' | 'favorite' | 'bag', uri, value, previous, uris, mode,
  // index}: by URI, not by item, so that they mean the same after a reload.
  #history = {undo: [], redo: []};
  #listeners = new Set();
  #bagVersion = 0;
  #deleting = null;
  #pageSize = readPageSize();
  // Paging: the options that go on from the last page (null once nothing follows), the last
  // item the catalog gave in the order (sorted or not: arrivals up to it belong in the window,
  // later ones come with the next page), and the mark arrivals are asked after.
  #next = null;
  #last = null;
  #mark = null;
  #fetching = null;
  #arriving = null;  // a look for arrivals under way
  #generation = 0;  // a new order or filter: answers for the old one are dropped
  #pagesAsked = 0;
  // Counts: the catalog's, and those of the bag and kept lists together, by label and kind.
  #catalog = emptyCounts();
  #sorted = emptyCounts();
  #sortedVersion = 0;   // a local change made while the sorted lists were being counted
  #recounting = null;
  #facts = new Map();   // uri -> {source, kind} of bagged and kept items seen on this page
  #bagItems = new Map(); // uri -> item, the bag's items asked for or decided on this page
  // URIs taken out of the bag (here or by another page) that join the window when sorting
  // resumes; and whether the bag grew meanwhile, so that the window drops what went in.
  #returned = new Set();
  #queueStale = false;
  #stepping = Promise.resolve();

  onChange(listener) {
    this.#listeners.add(listener);
  }

  #emit(reason) {
    for (const listener of this.#listeners) listener(reason);
  }

  // Resolves once the first page is in: the first card waits for nothing else. The counts
  // are asked for after it, and follow.
  async load() {
    const [bag, kept, stored] = await Promise.all([
      call('getBag', {}, {keys: []}),
      call('getKept', {}, {keys: []}),
      call('getSettings', {}, {}),
    ]);
    this.bag = new Set(bag.keys || []);
    this.kept = new Set(kept.keys || []);
    this.settings = normalizeSettings(stored.settings);
    this.#history = readHistory();
    const first = this.#restart();
    this.countsLoaded = libraryCounts().then((counts) => {
      this.#takeCounts(counts);
      this.countsKnown = true;
      this.#emit('catalog');
      return this.#recountSorted();
    });
    await first;
  }

  // Where the item comes from: the catalog's source label, else the scan's.
  sourceOf(item) {
    return item.source ?? item.path;
  }

  #filter() {
    const {order, excludedLabels} = this.settings;
    const kinds = KINDS.filter(({kind}) => this.kindShown(kind)).map(({kind}) => kind);
    return {order: order === 'month' ? 'oldest' : order, excluded: [...excludedLabels], kinds};
  }

  // The window from the start of the order, and its first page.
  #restart() {
    this.#generation += 1;
    this.#fetching = null;
    this.queue = [];
    this.position = 0;
    this.byUri = new Map();
    this.#next = {};
    this.#last = null;
    this.#mark = null;
    this.#returned.clear();
    this.#queueStale = false;
    this.loading = true;
    this.#emit('queue');
    return this.#fetchAhead();
  }

  // Pages until there is something ahead to sort, or nothing follows: a page of items all
  // sorted already is passed over, and the pages after it are asked for as large as they come,
  // since a long run of sorted items is likely to go on. One fetch at a time; resolves when it
  // is done.
  #fetchAhead() {
    if (this.#fetching) return this.#fetching;
    // Never beside a look for arrivals: a page answered after it, asked before, could leave out
    // an arrival the look took for the page's.
    if (this.#arriving) return this.#arriving.then(() => this.#fetchAhead());
    if (!this.#next) return Promise.resolve();
    const generation = this.#generation;
    const run = (async () => {
      const first = this.loading;
      let taken = 0;
      let answered = true;
      let limit = this.#pageSize;
      while (this.#next && taken === 0) {
        const continuation = this.#next;
        this.#pagesAsked += 1;
        const answer = await page({...this.#filter(), ...continuation, limit});
        limit = LARGEST_PAGE;
        if (generation !== this.#generation) return;
        // No answer: tried again with the next swipe or change.
        answered = Boolean(answer);
        if (!answer) break;
        if (this.#mark === null) this.#mark = answer.mark;
        if (answer.items.length > 0) this.#last = answer.items.at(-1);
        this.#next = answer.next === null ? null : {...continuation, after: answer.next};
        taken += this.#append(answer.items);
      }
      this.#fetching = null;
      this.loading = false;
      if (taken > 0 || first) this.#emit(first ? 'queue' : 'window');
      if (answered) this.#keepAhead();
    })();
    this.#fetching = run;
    return run;
  }

  #append(items) {
    let taken = 0;
    for (const item of items) {
      if (this.byUri.has(item.uri) || this.isSorted(item)) continue;
      this.queue.push(item);
      this.byUri.set(item.uri, item);
      taken += 1;
    }
    return taken;
  }

  // The next page is asked for once less than a page lies ahead, so that a swipe never waits.
  #keepAhead() {
    if (this.queue.length - this.position <= this.#pageSize) this.#fetchAhead();
  }

  // What lies well behind the card on screen leaves the window.
  #dropBehind() {
    if (this.position <= BEHIND * 2) return;
    const gone = this.queue.splice(0, this.position - BEHIND);
    this.position = BEHIND;
    for (const item of gone) this.byUri.delete(item.uri);
  }

  // The `count` largest items still to sort under the filters, from the catalog whatever the
  // order chosen; a page of items sorted already is passed over.
  async largest(count) {
    const found = [];
    let after = null;
    do {
      const options = {...this.#filter(), order: 'largest', limit: Math.max(count, 100)};
      if (after) options.after = after;
      const answer = await page(options);
      if (!answer) break;
      for (const item of answer.items) {
        if (!this.isSorted(item) && found.length < count) found.push(item);
      }
      after = answer.next;
    } while (after && found.length < count);
    return found;
  }

  // Whether the window holds the rest of the library: no page follows.
  get exhausted() {
    return this.#next === null;
  }

  // How the window stands, for the page's tests.
  paging() {
    return {
      position: this.position,
      length: this.queue.length,
      first: this.queue[0]?.uri ?? null,
      pagesAsked: this.#pagesAsked,
      more: this.#next !== null,
    };
  }

  // Whether `a` comes before `b` in the order, an arrival `a` after an item `b` of the same
  // key (the catalog numbers it later).
  #before(a, b) {
    const taken = (a.taken || 0) - (b.taken || 0);
    switch (this.settings.order) {
      case 'newest':
        return taken >= 0;
      case 'largest': {
        const bytes = bytesOf(b) - bytesOf(a);
        return bytes < 0 || (bytes === 0 && taken < 0);
      }
      default:
        return taken < 0;
    }
  }

  // Whether `item` falls among what the window took from the catalog (everything, once no page
  // follows); an item beyond comes with a later page.
  #withinWindow(item) {
    return !this.#next || (this.#last !== null && this.#before(item, this.#last));
  }

  // Where the order puts `item`, but after the card on screen: what was passed stays passed.
  // Only what falls within the window joins it; later items come with their page.
  #insert(item) {
    if (this.byUri.has(item.uri) || this.isSorted(item) || !this.isShown(item)) return false;
    if (!this.#withinWindow(item)) return false;
    const first = this.position < this.queue.length ? this.position + 1 : this.position;
    let index = first;
    while (index < this.queue.length && !this.#before(item, this.queue[index])) index += 1;
    this.queue.splice(index, 0, item);
    this.byUri.set(item.uri, item);
    return true;
  }

  #takeCounts(counts) {
    if (!counts) return;
    this.#catalog = counts.sources;
    this.indexing = counts.indexing;
    this.countsKnown = true;
  }

  // The bag and kept lists counted by the catalog (once each, in chunks); counted again when
  // this page changed them meanwhile, since the answer would not include the change.
  #recountSorted() {
    if (this.#recounting) {
      this.#sortedVersion += 1;
      return this.#recounting;
    }
    const run = (async () => {
      for (;;) {
        const version = this.#sortedVersion;
        const counted = await countsOf([...this.bag, ...this.kept]);
        if (!counted) break;
        if (version !== this.#sortedVersion) continue;
        this.#sorted = counted;
        break;
      }
      this.#recounting = null;
      this.#emit('counts');
    })();
    this.#recounting = run;
    return run;
  }

  // Keeps the sorted counts current as `uri` goes into or out of the bag and kept lists.
  #sortedChanged(uri, wasSorted, item) {
    const now = this.bag.has(uri) || this.kept.has(uri);
    if (item) this.#learn(item);
    if (now === wasSorted) return;
    this.#sortedVersion += 1;
    const facts = this.#facts.get(uri);
    if (!facts) {
      this.#recountSorted();
      return;
    }
    const counts = this.#sorted.get(facts.source) ?? {image: 0, video: 0};
    counts[facts.kind] = Math.max(0, counts[facts.kind] + (now ? 1 : -1));
    this.#sorted.set(facts.source, counts);
  }

  #learn(item) {
    this.#facts.set(item.uri, {source: this.sourceOf(item), kind: kindOf(item)});
  }

  // Forgets what is known of URIs no longer in either list.
  #forget(uris) {
    for (const uri of uris) {
      if (!this.bag.has(uri)) this.#bagItems.delete(uri);
      if (!this.bag.has(uri) && !this.kept.has(uri)) this.#facts.delete(uri);
    }
  }

  #changeBag(uris, add, items = new Map()) {
    const changed = [];
    for (const uri of uris) {
      const was = this.bag.has(uri) || this.kept.has(uri);
      if (add ? this.bag.has(uri) : !this.bag.delete(uri)) continue;
      if (add) {
        this.bag.add(uri);
        const item = items.get(uri) ?? this.byUri.get(uri);
        if (item) this.#bagItems.set(uri, item);
      } else {
        this.#returned.add(uri);
      }
      changed.push(uri);
      this.#sortedChanged(uri, was, items.get(uri) ?? this.byUri.get(uri));
    }
    if (!add) this.#forget(changed);
    return changed;
  }

  #changeKept(uri, add, item) {
    const was = this.bag.has(uri) || this.kept.has(uri);
    if (add)
      this.kept.add(uri);
    else
      this.kept.delete(uri);
    this.#sortedChanged(uri, was, item);
    if (!add) this.#forget([uri]);
  }

  // Keys whose files are gone (deleted elsewhere, or by an earlier run) are dropped quietly.
  // When the catalog counts every key, none is gone and none is asked about.
  async dropStaleKeys() {
    const keys = [...new Set([...this.bag, ...this.kept])];
    await this.countsLoaded;
    if (this.#recounting) await this.#recounting;
    if (totalOf(this.#sorted) === keys.length) return 0;
    const gone = [];
    for (let i = 0; i < keys.length; i += INSPECT_CHUNK) {
      const uris = keys.slice(i, i + INSPECT_CHUNK);
      const answer = await call('inspect', {uris}, {items: []});
      for (const entry of answer.items || [])
        if (entry.exists === false) gone.push(entry.uri);
    }
    if (gone.length === 0) return 0;
    const goneBag = gone.filter((uri) => this.bag.delete(uri));
    const goneKept = gone.filter((uri) => this.kept.delete(uri));
    this.#forget(gone);
    if (goneBag.length > 0) this.#saveBag([], goneBag);
    if (goneKept.length > 0) this.outbox.post('updateKept', {remove: goneKept});
    await this.#recountSorted();
    this.#emit('stale');
    return gone.length;
  }

  // Asks the library again after it changed outside the page, and takes the changes in where
  // the person is: the counts, items of the window and the bag that vanished (they leave the
  // window, the bag and the kept list), and arrivals, which join the window where the order
  // puts them, never before the card on screen. Decisions made meanwhile stay. Resolves to
  // what changed, or null when the program did not answer.
  async refreshFromLibrary() {
    // The bag's own deletion says what it removed; items it moves must not read as vanished.
    while (this.#deleting) await this.#deleting;
    const bagVersion = this.#bagVersion;
    const quiet = this.outbox.size === 0;
    const generation = this.#generation;
    const windowItems = this.queue.slice();
    const bagUris = [...this.bag];
    const [counts, stored, present, bagCounts] = await Promise.all([
      libraryCounts(),
      call('getBag', {}, null),
      itemsOf(windowItems.map((item) => item.uri)),
      countsOf(bagUris),
    ]);
    if (!counts || !present || !bagCounts) return null;
    // The bag is counted; only when some of it is missing are its items asked for.
    const bagPresent = totalOf(bagCounts) < bagUris.length ? await itemsOf(bagUris) :
                                                             bagUris.map((uri) => ({uri}));
    if (!bagPresent) return null;
    while (this.#deleting) await this.#deleting;
    const totalBefore = this.total;
    this.#takeCounts(counts);
    // Fewer assets than before: what left may have been kept outside the window.
    const shrank = this.total < totalBefore;
    const here = new Set(present.map((item) => item.uri));
    const vanished = windowItems.filter((item) => !here.has(item.uri));
    const bagHere = new Set(bagPresent.map((item) => item.uri));
    for (const item of bagPresent) {
      if (this.bag.has(item.uri) && item.type) this.#bagItems.set(item.uri, item);
    }
    const gone = new Set(vanished.map((item) => item.uri));
    const current = this.current();

    // What another page put in the bag, when nothing of this page's is on its way there.
    if (stored && Array.isArray(stored.keys) && quiet && this.outbox.size === 0 &&
        bagVersion === this.#bagVersion) {
      const keys = new Set(stored.keys);
      const added = [...keys].filter((uri) => !this.bag.has(uri));
      const removed = [...this.bag].filter((uri) => !keys.has(uri));
      if (added.length > 0 || removed.length > 0) {
        this.#changeBag(added, true);
        this.#changeBag(removed, false);
        this.#queueStale = true;
      }
    }
    const bagGone = bagUris.filter((uri) => !bagHere.has(uri) && this.bag.has(uri))
                        .map((uri) => this.#bagItems.get(uri) ?? {uri});
    for (const {uri} of bagGone) gone.add(uri);
    const goneBag = bagGone.map(({uri}) => uri).filter((uri) => this.bag.delete(uri));
    if (goneBag.length > 0) this.#saveBag([], goneBag);
    const keptGone = [...gone].filter((uri) => this.kept.delete(uri));
    if (keptGone.length > 0) this.outbox.post('updateKept', {remove: keptGone});
    this.#forget(gone);
    this.#dropFromQueue(gone);

    const added = generation === this.#generation ? await this.#takeArrivals() : [];
    // The catalog knows best what the bag and kept lists hold now.
    if (shrank || goneBag.length > 0 || keptGone.length > 0 || this.#queueStale)
      await this.#recountSorted();
    this.#keepAhead();
    this.#emit('library');
    return {
      vanished,
      added,
      bagGone,
      currentGone: current && gone.has(current.uri) ? current : null,
    };
  }

  // Assets the catalog took in since the window's mark, in the order: those that fall within
  // the window join it; the first beyond it ends the look, since its page brings it and all
  // after it.
  async #takeArrivals() {
    while (this.#fetching) await this.#fetching;
    let done;
    this.#arriving = new Promise((resolve) => {
      done = resolve;
    });
    try {
      return await this.#lookForArrivals();
    } finally {
      this.#arriving = null;
      done();
    }
  }

  async #lookForArrivals() {
    const generation = this.#generation;
    if (this.#mark === null) return [];
    const added = [];
    let after = null;
    let mark = null;
    for (;;) {
      // Past the end of the library a page at a time, so that the window stops at its size.
      const limit = this.#next ? LARGEST_PAGE : this.#pageSize;
      const options = {...this.#filter(), since: this.#mark, limit};
      if (after) options.after = after;
      const answer = await page(options);
      if (!answer || generation !== this.#generation) return added;
      mark ??= answer.mark;
      let beyond = false;
      for (const item of answer.items) {
        if (!this.#withinWindow(item)) {
          beyond = true;
          break;
        }
        if (this.#insert(item)) added.push(item);
      }
      after = answer.next;
      if (beyond || after === null) break;
      // Past the end of the library, with pages enough ahead: the rest of the arrivals come as
      // the window's next pages.
      if (!this.#next && this.queue.length - this.position > 2 * this.#pageSize) {
        this.#next = {since: this.#mark, after};
        this.#last = answer.items.at(-1) ?? this.#last;
        break;
      }
    }
    if (mark !== null) this.#mark = mark;
    return added;
  }

  // The queue without `gone`, the card on screen kept (or, if it went, the next one), and no
  // step left to undo or redo on an item that is no more.
  #dropFromQueue(gone) {
    this.#forgetSteps(gone);
    const before = [];
    let dropped = 0;
    for (const item of this.queue) {
      before.push(dropped);
      if (gone.has(item.uri)) dropped += 1;
    }
    if (dropped === 0) return;
    const shift = (position) => position - (before[position] ?? dropped);
    this.position = shift(this.position);
    this.queue = this.queue.filter((item) => !gone.has(item.uri));
    for (const uri of gone) this.byUri.delete(uri);
  }

  #forgetSteps(gone) {
    if (gone.size === 0) return;
    for (const list of ['undo', 'redo']) {
      this.#history[list] = this.#history[list].flatMap((step) => {
        if (step.action !== 'bag') return gone.has(step.uri) ? [] : [step];
        const uris = step.uris.filter((uri) => !gone.has(uri));
        return uris.length > 0 ? [{...step, uris}] : [];
      });
    }
    this.#saveHistory();
  }

  // Every source label with its items: the plugin's own first, then the others by name.
  labels() {
    const total = (label) => {
      const counts = this.#catalog.get(label);
      return counts ? counts.image + counts.video : 0;
    };
    const others = [...this.#catalog.keys()]
                       .filter((label) => !KNOWN_LABELS.includes(label))
                       .sort((a, b) => a.localeCompare(b));
    return [...KNOWN_LABELS, ...others].map((label) => ({label, count: total(label)}));
  }

  // The library's assets, as the catalog counts them.
  get total() {
    return totalOf(this.#catalog);
  }

  // How many assets of `kind` the library has.
  kindTotal(kind) {
    let total = 0;
    for (const counts of this.#catalog.values()) total += counts[kind];
    return total;
  }

  sourceShown(label) {
    return !this.settings.excludedLabels.includes(label);
  }

  kindShown(kind) {
    return kind === 'video' ? this.settings.videos : this.settings.photos;
  }

  isShown(item) {
    return this.sourceShown(this.sourceOf(item)) && this.kindShown(kindOf(item));
  }

  isSorted(item) {
    return this.bag.has(item.uri) || this.kept.has(item.uri);
  }

  // The one count the screen shows: of the items the filters show, those left to sort; and for
  // each toggle, what is left to sort under it given the other group's choice. From the
  // catalog's counts less the bag's and the kept list's, whatever the window holds.
  counts() {
    const bySource = new Map();
    const byKind = new Map();
    let shown = 0;
    let left = 0;
    for (const [label, counts] of this.#catalog) {
      const sorted = this.#sorted.get(label);
      const source = this.sourceShown(label);
      for (const {kind} of KINDS) {
        const all = counts[kind];
        const unsorted = Math.max(0, all - (sorted?.[kind] || 0));
        const shownKind = this.kindShown(kind);
        if (source && shownKind) {
          shown += all;
          left += unsorted;
        }
        if (unsorted === 0) continue;
        if (shownKind) bySource.set(label, (bySource.get(label) || 0) + unsorted);
        if (source) byKind.set(kind, (byKind.get(kind) || 0) + unsorted);
      }
    }
    return {shown, left, bySource, byKind};
  }

  // What the filters choose: 'none' when a whole group is off, so that an empty screen can say
  // that nothing is selected rather than that all is sorted.
  selection() {
    const sources = this.labels().filter(({count}) => count > 0);
    const anySource = sources.some(({label}) => this.sourceShown(label));
    const kinds = KINDS.filter(({kind}) => this.kindTotal(kind) > 0);
    const anyKind = kinds.some(({kind}) => this.kindShown(kind));
    return {anySource, anyKind};
  }

  // The window again from the start of the order, under the settings as they are.
  rebuildQueue() {
    return this.#restart();
  }

  // Items taken out of the bag go back into the window the next time sorting resumes, where
  // the order puts them (before the card on screen too, as a queue built again would have
  // them); items another page put in the bag leave it.
  async refreshQueueIfStale() {
    if (!this.#queueStale) return;
    this.#queueStale = false;
    const generation = this.#generation;
    const returned = [...this.#returned].filter((uri) => !this.isSorted({uri}));
    this.#returned.clear();
    const current = this.current();
    const ahead = this.queue.slice(this.position);
    for (const item of ahead)
      if (this.isSorted(item)) this.byUri.delete(item.uri);
    this.queue.splice(this.position, ahead.length, ...ahead.filter((item) => !this.isSorted(item)));
    const items = returned.length > 0 ? await itemsOf(returned) : [];
    if (generation !== this.#generation) return;
    for (const item of items || []) {
      if (this.byUri.has(item.uri) || this.isSorted(item) || !this.isShown(item)) continue;
      if (!this.#withinWindow(item)) continue;
      let index = this.position;
      while (index < this.queue.length && !this.#before(item, this.queue[index])) index += 1;
      this.queue.splice(index, 0, item);
      this.byUri.set(item.uri, item);
    }
    if (this.current() !== current || items?.length > 0) this.#emit('queue');
    this.#keepAhead();
  }

  current() {
    return this.queue[this.position] || null;
  }

  upcoming(count) {
    return this.queue.slice(this.position + 1, this.position + 1 + count);
  }

  get canUndo() {
    return this.#history.undo.length > 0;
  }

  get canRedo() {
    return this.#history.redo.length > 0;
  }

  // After the card on screen moved on: the window slides with it.
  #moved() {
    this.#dropBehind();
    this.#keepAhead();
  }

  // action: "junk" or "keep".
  decide(action) {
    const item = this.current();
    if (!item) return null;
    this.#sort(item, action);
    this.position += 1;
    this.#record({action, uri: item.uri});
    this.#moved();
    this.#emit('decide');
    return item;
  }

  // Junks or keeps an item other than the current one (from a list), as a step undo takes back
  // like a swipe. Returns the item, null when it is not waiting to be sorted.
  sortItem(item, action) {
    const at = this.queue.findIndex((other) => other.uri === item.uri);
    if (this.isSorted(item) || (at >= 0 && at < this.position)) return null;
    this.#sort(item, action);
    if (at >= 0) {
      this.queue.splice(at, 1);
      this.byUri.delete(item.uri);
    }
    this.#record({action, uri: item.uri});
    this.#keepAhead();
    this.#emit('decide');
    return item;
  }

  #sort(item, action) {
    if (action === 'junk') {
      this.#changeBag([item.uri], true, new Map([[item.uri, item]]));
      this.#saveBag([item.uri], []);
    } else {
      this.#changeKept(item.uri, true, item);
      this.outbox.post('updateKept', {add: [item.uri]});
    }
    this.#postStats({swipes: 1, kept: action === 'keep' ? 1 : 0});
  }

  #unsort(item, action) {
    if (action === 'junk') {
      this.#changeBag([item.uri], false);
      this.#returned.delete(item.uri);
      this.#saveBag([], [item.uri]);
    } else {
      this.#changeKept(item.uri, false, item);
      this.outbox.post('updateKept', {remove: [item.uri]});
    }
    this.#postStats({swipes: -1, kept: action === 'keep' ? -1 : 0});
  }

  // Up: the current item a favourite, and kept, as one step that undo takes back whole.
  // Returns the item (null with none); `saved` resolves to whether the library took the mark
  // (true at once for an item already a favourite).
  favoriteAndKeep() {
    const item = this.current();
    if (!item) return null;
    const previous = Boolean(item.favorite);
    const step = {action: 'favorite', uri: item.uri, value: true, previous, keep: true};
    this.#sort(item, 'keep');
    this.position += 1;
    this.#record(step);
    this.#moved();
    this.#emit('decide');
    const saved = previous ? Promise.resolve(true) : this.#writeFavorite(item, true, step);
    return {item, saved};
  }

  // Marks the current item a favourite (value true) or clears the mark; undo takes it back.
  // Resolves to whether the library took the change; null when there was nothing to change.
  async setFavorite(value) {
    const item = this.current();
    if (!item || Boolean(item.favorite) === value) return null;
    const step = {action: 'favorite', uri: item.uri, value, previous: Boolean(item.favorite)};
    this.#record(step);
    return this.#writeFavorite(item, value, step);
  }

  async #writeFavorite(item, value, step) {
    const previous = Boolean(item.favorite);
    item.favorite = value;
    this.#emit('favorite');
    const answer = await call('setFavorite', {uris: [item.uri], value}, {ok: false});
    if (answer.ok) return true;
    item.favorite = previous;
    // A mark the library refused leaves no step to take back or to make again.
    for (const steps of [this.#history.undo, this.#history.redo]) {
      const at = steps.indexOf(step);
      if (at >= 0) steps.splice(at, 1);
    }
    this.#saveHistory();
    this.#emit('favorite');
    return false;
  }

  // Takes back the latest step that still applies (one whose effect something else, such as
  // the junk bag screen, took back already is passed over). Resolves to the step with its item
  // (or the URIs it took out of the bag), null when there was none. An item the window no
  // longer holds is asked for by URI. Steps run one after the other, however fast they come.
  undo() {
    return this.#queueStep(() => {
      const {undo, redo} = this.#history;
      return this.#walk(undo, redo, (step, item) => this.#revert(step, item), 'undo');
    });
  }

  // Makes again the latest step undone, as far as it still applies.
  redo() {
    return this.#queueStep(() => {
      const {undo, redo} = this.#history;
      return this.#walk(redo, undo, (step, item) => this.#reapply(step, item), 'redo');
    });
  }

  #queueStep(run) {
    const done = this.#stepping.then(run);
    this.#stepping = done.catch(() => null);
    return done;
  }

  async #walk(from, to, apply, reason) {
    while (from.length > 0) {
      const step = from.at(-1);
      const item = step.action === 'bag' ? null : await this.#itemFor(step.uri);
      // Another step may have been made while the item was asked for.
      if (from.at(-1) !== step) continue;
      from.pop();
      const done = apply(step, item);
      if (!done) continue;
      to.push(step);
      this.#saveHistory();
      this.#emit(reason);
      return done;
    }
    this.#saveHistory();
    return null;
  }

  // The item of `uri`: from the window, the bag, or the library; null when it names none.
  async #itemFor(uri) {
    const known = this.byUri.get(uri) ?? this.#bagItems.get(uri);
    if (known) return known;
    const found = await itemsOf([uri]);
    return found?.[0] ?? null;
  }

  #revert(step, item) {
    if (step.action === 'bag') {
      const uris = step.uris.filter((uri) => this.bag.has(uri));
      if (uris.length === 0) return null;
      this.#takeOut(uris);
      return {...step, uris};
    }
    if (!item) return null;
    if (step.action === 'favorite' && step.keep) {
      if (!this.kept.has(item.uri)) return null;
      this.#unsort(item, 'keep');
      this.#bringBack(item);
      if (Boolean(item.favorite) !== step.previous) this.#writeFavorite(item, step.previous, step);
      return {...step, item};
    }
    if (step.action === 'favorite') {
      if (Boolean(item.favorite) !== step.value) return null;
      if (!this.isSorted(item)) this.#bringBack(item);
      this.#writeFavorite(item, step.previous, step);
      return {...step, item};
    }
    if (!(step.action === 'junk' ? this.bag : this.kept).has(item.uri)) return null;
    this.#unsort(item, step.action);
    this.#bringBack(item);
    return {...step, item};
  }

  #reapply(step, item) {
    if (step.action === 'bag') {
      const uris = this.#putIn(step.uris);
      return uris.length === 0 ? null : {...step, uris};
    }
    if (!item) return null;
    if (step.action === 'favorite' && !step.keep) {
      if (Boolean(item.favorite) !== step.previous) return null;
      this.#writeFavorite(item, step.value, step);
      return {...step, item};
    }
    if (this.isSorted(item)) return null;
    if (step.keep && Boolean(item.favorite) !== step.value)
      this.#writeFavorite(item, step.value, step);
    this.#sort(item, step.keep ? 'keep' : step.action);
    const at = this.queue.indexOf(item);
    if (at === this.position) {
      this.position += 1;
      this.#moved();
    } else if (at > this.position) {
      this.queue.splice(at, 1);
      this.byUri.delete(item.uri);
    }
    return {...step, item};
  }

  // An item whose sorting was taken back is the current one again, whatever the filters.
  #bringBack(item) {
    const at = this.queue.indexOf(item);
    if (at >= 0) {
      this.queue.splice(at, 1);
      if (at < this.position) this.position -= 1;
    }
    this.queue.splice(this.position, 0, item);
    this.byUri.set(item.uri, item);
  }

  #record(step) {
    const steps = this.#history.undo;
    steps.push(step);
    if (steps.length > HISTORY_LIMIT) steps.splice(0, steps.length - HISTORY_LIMIT);
    this.#history.redo = [];
    this.#saveHistory();
  }

  #saveHistory() {
    try {
      window.localStorage?.setItem(HISTORY_KEY, JSON.stringify(this.#history));
    } catch {
      // Without storage the steps are kept for this page only.
    }
  }

  #postStats(delta) {
    // The id lets the program count a delta sent twice (its answer lost) once.
    this.outbox.post('addStats', {...delta, id: randomId()});
  }

  // The bag's items known on this page, by URI.
  bagItem(uri) {
    return this.#bagItems.get(uri) ?? null;
  }

  // The items of `uris` of the bag, asked for those not known yet; those the library does not
  // show are left out. Resolves to null when the program did not answer.
  async bagItemsOf(uris) {
    const missing = uris.filter((uri) => !this.#bagItems.has(uri));
    if (missing.length > 0) {
      const found = await itemsOf(missing);
      if (!found) return null;
      for (const item of found) {
        if (!this.bag.has(item.uri)) continue;
        this.#bagItems.set(item.uri, item);
        this.#learn(item);
      }
    }
    return uris.map((uri) => this.#bagItems.get(uri)).filter(Boolean);
  }

  // Every item of the bag, in the bag's order.
  bagItems() {
    return this.bagItemsOf([...this.bag]);
  }

  takeOut(uri) {
    this.#takeOut([uri]);
  }

  // Moves the bag's items to the trash and says what became of each: moved, already gone from
  // the folder before (deleted elsewhere), or still there (failed, and kept in the bag). The
  // remove answer says how many, not which, so the library is asked before and after.
  async deleteBag() {
    let done;
    this.#deleting = new Promise((resolve) => {
      done = resolve;
    });
    try {
      return await this.#deleteBag();
    } finally {
      this.#deleting = null;
      done();
    }
  }

  async #deleteBag() {
    const bagged = [...this.bag];
    if (!(await this.outbox.settled())) return {unreachable: true};
    const known = await this.bagItemsOf(bagged);
    if (!known) return {unreachable: true};
    // Those the library no longer shows are named as far as this page saw them.
    const doomed = bagged.map((uri) => this.#bagItems.get(uri) ?? {uri});
    const before = await this.#existing(doomed);
    if (!before) return {unreachable: true};
    const present = doomed.filter((item) => before.has(item.uri));
    const alreadyGone = doomed.filter((item) => !before.has(item.uri));
    let answer = {ok: true, done: 0};
    let after = new Set();
    if (present.length > 0) {
      answer = await call('remove', {uris: present.map((item) => item.uri)}, null);
      if (!answer) return {unreachable: true};
      after = (await this.#existing(present)) || new Set(present.map((item) => item.uri));
    }
    const moved = present.filter((item) => !after.has(item.uri));
    const failed = present.filter((item) => after.has(item.uri));
    // Every file of an asset goes with it, so the space is theirs together: as the files the
    // bag screen asked for say, else as the catalog sums them.
    const bytes = moved.reduce((sum, item) => sum + totalBytes(item), 0);
    const goneUris = new Set([...moved, ...alreadyGone].map((item) => item.uri));
    for (const uri of goneUris) this.bag.delete(uri);
    this.#forget(goneUris);
    this.#dropFromQueue(goneUris);
    if (goneUris.size > 0) this.#saveBag([], [...goneUris]);
    if (moved.length > 0) this.#postStats({removedFiles: moved.length, removedBytes: bytes});
    await this.outbox.settled();
    // The catalog counts without what went; the bag is counted again with it.
    const [counts] = await Promise.all([libraryCounts(), this.#recountSorted()]);
    this.#takeCounts(counts);
    this.#emit('deleted');
    return {moved, bytes, failed, alreadyGone, ok: Boolean(answer.ok)};
  }

  // The URIs of `items` that still name an asset; null when the program did not answer.
  async #existing(items) {
    const found = new Set();
    for (let i = 0; i < items.length; i += INSPECT_CHUNK) {
      const uris = items.slice(i, i + INSPECT_CHUNK).map((item) => item.uri);
      const answer = await call('inspect', {uris}, null);
      if (!answer) return null;
      for (const entry of answer.items || [])
        if (entry.exists !== false) found.add(entry.uri);
    }
    return found;
  }

  async saveSettings(changes) {
    this.settings = normalizeSettings({...this.settings, ...changes});
    this.outbox.post('setSettings', {settings: this.settings}, {coalesce: true});
    await this.#restart();
  }

  // Several items into the bag, or back out, as one change: the review's one step, which
  // undo takes back; `where` ({mode, index}) is where in the review it was made. `items`: the
  // items of those URIs the caller holds, for the counts.
  putInBag(uris, where = {}, items = []) {
    const added = this.#putIn(uris, items);
    if (added.length > 0) this.#record({action: 'bag', uris: added, ...where});
    return added;
  }

  #putIn(uris, items = []) {
    const known = new Map(items.map((item) => [item.uri, item]));
    const added = this.#changeBag(uris, true, known);
    if (added.length === 0) return added;
    this.#saveBag(added, []);
    this.#queueStale = true;
    this.#emit('bag');
    return added;
  }

  takeOutOfBag(uris) {
    this.#takeOut(uris);
  }

  #takeOut(uris) {
    const removed = this.#changeBag(uris, false);
    if (removed.length === 0) return;
    this.#saveBag([], removed);
    this.#queueStale = true;
    this.#emit('bag');
  }

  #saveBag(add, remove) {
    this.#bagVersion += 1;
    this.outbox.post(BAG_CHANGE, {add, remove});
  }
}

function totalOf(sources) {
  let total = 0;
  for (const counts of sources.values()) total += counts.image + counts.video;
  return total;
}

// The bytes of all the item's files, as the catalog sums them; the scan's size without.
export function bytesOf(item) {
  const bytes = Number(item?.bytes);
  return Number.isFinite(bytes) && item?.bytes !== null ? bytes : Number(item?.size) || 0;
}

export function kindOf(item) {
  return item.type === 'video' ? 'video' : 'image';
}

function readPageSize() {
  try {
    const stored = Number(window.localStorage?.getItem(PAGE_SIZE_KEY));
    if (Number.isInteger(stored) && stored >= 1 && stored <= 1000) return stored;
  } catch {
    // Storage refused: the usual size.
  }
  return PAGE_SIZE;
}

function normalizeSettings(stored) {
  const settings = {...DEFAULT_SETTINGS};
  if (stored && typeof stored === 'object') {
    if (Array.isArray(stored.excludedLabels))
      settings.excludedLabels = stored.excludedLabels.filter((l) => typeof l === 'string');
    if (typeof stored.videos === 'boolean') settings.videos = stored.videos;
    if (typeof stored.photos === 'boolean') settings.photos = stored.photos;
    if (ORDERS.some(({order}) => order === stored.order)) settings.order = stored.order;
  }
  return settings;
}

function readHistory() {
  const valid = (step) => step && STEP_ACTIONS.has(step.action) &&
      (step.action === 'bag' ? Array.isArray(step.uris) : typeof step.uri === 'string');
  try {
    const stored = JSON.parse(window.localStorage?.getItem(HISTORY_KEY) || '{}');
    const steps = (list) => (Array.isArray(list) ? list.filter(valid).slice(-HISTORY_LIMIT) : []);
    return {undo: steps(stored.undo), redo: steps(stored.redo)};
  } catch {
    return {undo: [], redo: []};
  }
}
