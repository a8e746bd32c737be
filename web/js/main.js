// Starts the app: asks about library access, loads the library, and switches between the
// screens (#sort, #bag, #stats, #settings, so that the browser's back button works).
import {AccessView} from './access_view.js';
import {BagView} from './bag_view.js';
import {byId} from './dom.js';
import {formatBytes, formatCount, plural} from './format.js';
import {LibraryEvents} from './library_events.js';
import {call, onCallAnswer, onCallFailure} from './native.js';
import {describeWaiting, problemOf} from './outbox.js';
import {ReviewView} from './review_view.js';
import {Session} from './session.js';
import {SettingsView} from './settings_view.js';
import {describeStorage, StatsView} from './stats_view.js';
import {describeStores, watchStorage} from './storage_state.js';
import {SwipeView} from './swipe_view.js';

const ROUTES = ['sort', 'bag', 'review', 'stats', 'settings'];
const session = new Session();
const announce = makeAnnouncer(byId('status'));

const swipeView = new SwipeView(
    session, {
      stage: byId('stage'),
      meta: byId('meta'),
      count: byId('count'),
      indexing: byId('indexing'),
      filters: byId('filters'),
      kinds: byId('kinds'),
      empty: byId('sort-empty'),
      junk: byId('junk-button'),
      undo: byId('undo-button'),
      favorite: byId('favorite-button'),
      keep: byId('keep-button'),
      unfavorite: byId('unfavorite-button'),
    },
    announce);
const bagView = new BagView(
    session, {
      viewport: byId('bag-grid'),
      sizer: byId('bag-sizer'),
      summary: byId('bag-summary'),
      help: byId('bag-help'),
      deleteButton: byId('delete-button'),
      empty: byId('bag-empty'),
      dialog: byId('confirm-dialog'),
      dialogText: byId('confirm-text'),
      dialogList: byId('confirm-list'),
      viewer: byId('viewer-dialog'),
      viewerStage: byId('viewer-stage'),
      viewerName: byId('viewer-name'),
      viewerDetails: byId('viewer-details'),
      viewerTakeOut: byId('viewer-take-out'),
      notice: byId('bag-notice'),
      error: byId('bag-error'),
    },
    announce);
const statsView = new StatsView({
  tiles: {
    removedFiles: byId('stat-removed-files'),
    removedBytes: byId('stat-removed-bytes'),
    swipes: byId('stat-swipes'),
    kept: byId('stat-kept'),
  },
  storage: byId('stats-storage'),
  notice: byId('stats-notice'),
});
const reviewView = new ReviewView(session, byId('screen-review'), announce);
const accessView = new AccessView(showScreen);
const settingsView = new SettingsView(
    session, {
      labels: byId('settings-labels'),
      videos: byId('settings-videos'),
      photos: byId('settings-photos'),
      order: byId('settings-order'),
      largest: byId('settings-largest'),
      largestEmpty: byId('largest-empty'),
    },
    announce);

function makeAnnouncer(region) {
  let timer = 0;
  return (text) => {
    region.textContent = text;
    clearTimeout(timer);
    timer = setTimeout(() => {
      region.textContent = '';
    }, 4000);
  };
}

function showScreen(name) {
  for (const screen of document.querySelectorAll('.screen')) {
    screen.hidden = screen.id !== `screen-${name}`;
  }
  for (const tab of document.querySelectorAll('[data-route]')) {
    if (tab.dataset.route === name)
      tab.setAttribute('aria-current', 'page');
    else
      tab.removeAttribute('aria-current');
  }
  document.body.dataset.screen = name;
}

function currentRoute() {
  const name = location.hash.replace(/^#/, '');
  return ROUTES.includes(name) ? name : 'sort';
}

function openRoute() {
  const route = currentRoute();
  if (route !== 'stats') statsView.showNotice('');
  if (route !== 'bag') bagView.showOutcome({});
  if (route !== 'review') reviewView.hide();
  showScreen(route);
  if (route === 'sort') {
    session.refreshQueueIfStale();
    swipeView.render();
  } else if (route === 'bag') {
    bagView.render();
  } else if (route === 'review') {
    reviewView.render();
  } else if (route === 'stats') {
    statsView.render();
  } else if (route === 'settings') {
    settingsView.render();
  }
  const heading = byId(`screen-${route}`).querySelector('h1, h2');
  if (heading && document.activeElement?.closest('nav')) heading.focus({preventScroll: true});
}

function renderChrome() {
  const count = session.bag.size;
  byId('bag-badge').textContent = String(count);
  byId('bag-badge').hidden = count === 0;
  byId('bag-tab').setAttribute('aria-label', `Junk bag, ${plural(count, 'item', 'items')}`);
}

async function refreshStorage() {
  const info = await call('cacheInfo', {}, {});
  byId('storage').textContent = describeStorage(info);
}

// Granted and limited go on; the access view explains the others and waits for a change.
async function ensureAccess() {
  session.limited = (await accessView.ensure()) === 'limited';
}

async function deleteBag() {
  if (session.bag.size === 0 || !(await bagView.confirmDelete())) return;
  const button = byId('delete-button');
  button.disabled = true;
  button.textContent = 'Moving to the trash…';
  bagView.showOutcome({});
  const result = await session.deleteBag();
  button.disabled = false;
  bagView.render();
  if (result.unreachable) {
    const error = 'Nothing was moved: DedoDurur is not answering, or your latest changes are ' +
        'not saved yet. The junk bag is as it was; try again once it answers.';
    bagView.showOutcome({error});
    announce(error);
    return;
  }
  const {moved, bytes, failed, alreadyGone} = result;
  const parts = [];
  if (moved.length > 0) {
    parts.push(`Moved ${plural(moved.length, 'item', 'items')} (${formatBytes(bytes)}) to the ` +
        'desktop trash. The disk space comes back when the trash is emptied.');
  }
  if (alreadyGone.length > 0) {
    parts.push(`${plural(alreadyGone.length, 'item was', 'items were')} no longer in the photo ` +
        `folder (${names(alreadyGone)}): deleted elsewhere, so taken out of the bag.`);
  }
  const notice = parts.join(' ');
  refreshStorage();
  if (failed.length === 0) {
    location.hash = '#stats';
    statsView.showNotice(notice);
    announce(notice);
    return;
  }
  const why = result.ok ?
      'They are still in the photo folder: they may have changed while they were being moved.' :
      'The desktop trash did not take them, so nothing of this batch was deleted. The trash ' +
          'may be unwritable or its disk full, or the files read-only; check, then try again.';
  const error = `${plural(failed.length, 'item was', 'items were')} not moved to the trash and ` +
      `stay in the junk bag: ${names(failed)}. ${why}`;
  bagView.showOutcome({notice, error});
  announce(`${error} ${notice}`);
}

// "a.jpg, b.jpg and c.jpg", or the first few and how many more.
function names(items, shown = 5) {
  const list = items.slice(0, shown).map((item) => item.name || 'Untitled');
  if (items.length > shown)
    return `${list.join(', ')} and ${formatCount(items.length - shown)} more`;
  if (list.length === 1) return list[0];
  return `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`;
}

function onKey(event) {
  if (byId('confirm-dialog').open || document.body.dataset.screen !== 'sort') return;
  if (swipeView.handleKey(event)) event.preventDefault();
}

// The corner says whether every change has reached the program; changes it has not are kept
// in the browser and go out, in order, as soon as it answers again.
// The program's own files may refuse what it took (a full disk): it keeps that in memory, and
// the corner says so too.
function watchSaving() {
  const indicator = byId('saving');
  let storage = null;
  const show = (state, outbox) => {
    const stores = storage?.stores ?? [];
    if (state === 'saved' && stores.length > 0) state = 'unsaved';
    indicator.textContent = state === 'saving' ? 'Saving…' :
        state === 'saved'                      ? 'All changes saved' :
        outbox.state === 'unsaved'             ? `Not saved yet (${plural(outbox.size, 'change', 'changes')} waiting)` :
                                                 `Not saved yet (disk full or read-only: ${describeStores(stores)})`;
    document.body.dataset.saving = String(state !== 'saved');
    document.body.dataset.outbox = state;
    if (outbox.state === 'unsaved') showOffline(outbox.problem);
  };
  storage = watchStorage(() => show(session.outbox.state, session.outbox));
  session.outbox.onChange((state, outbox) => {
    // An answered write may be the first the disk refused, or the one that saved it all.
    if (state === 'saved') storage.nudge();
    show(state, outbox);
  });
  show(session.outbox.state, session.outbox);
}

const OFFLINE_TEXT = {
  offline: 'DedoDurur is not answering. Your sorting is kept in this browser and saved as soon ' +
      'as it answers again. Is the program still running?',
  refused: 'DedoDurur does not take this page\'s calls: it was probably restarted. Open the new ' +
      'address it printed; the changes not saved yet are kept in this browser and saved then.',
  failed: 'DedoDurur did not take the latest changes. They are kept in this browser and sent ' +
      'again.',
};

// Another program took the address over (DedoDurur started again on another port, this one
// being taken): what waits in this browser belongs to this address and cannot reach the new
// one, so the page says what it is.
function elsewhereText() {
  const waiting = session.outbox.waitingMethods;
  const what = waiting.length > 0 ?
      `${describeWaiting(waiting)} made on this page wait in this browser: they cannot reach ` +
          'DedoDurur at its new address, and are sent when it serves this one again.' :
      'Nothing made on this page is waiting.';
  return 'Another program answers at this address now: DedoDurur was started again at another ' +
      `one (it printed it). ${what}`;
}

function showOffline(problem) {
  const banner = byId('offline');
  banner.textContent = problem === 'elsewhere' ? elsewhereText() :
                                                 OFFLINE_TEXT[problem] || OFFLINE_TEXT.offline;
  banner.hidden = false;
}

function reportUnreachable() {
  onCallFailure((method, error) => {
    console.warn(`DedoDurur.${method}:`, error);
    // Another refusal of one call (an older program without a method) is that call's business.
    const problem = problemOf(error);
    if (problem !== 'failed') showOffline(problem);
  });
  onCallAnswer(() => {
    if (session.outbox.state !== 'unsaved') byId('offline').hidden = true;
    if (session.outbox.problem) session.outbox.retry();
  });
}

// Changes an earlier page could not send go first, so that the state read next includes
// them; but only when they belong to this library (the same address may serve another one).
async function sendInherited() {
  const outbox = session.outbox;
  if (outbox.inherited === 0) return;
  const uris = new Set();
  for (const options of outbox.inheritedOptions()) {
    for (const key of ['keys', 'add', 'remove'])
      if (Array.isArray(options[key])) options[key].forEach((uri) => uris.add(uri));
  }
  if (uris.size > 0) {
    const sample = [...uris].slice(0, 200);
    const answer = await call('inspect', {uris: sample}, null);
    if (answer && !(answer.items || []).some((entry) => entry.exists)) {
      outbox.discardInherited();
      return;
    }
  }
  outbox.resume();
  await outbox.settled();
}

// The folder changed outside the page: read it again in the background and say what became of
// what the person was looking at. Changes told while a reading runs are read once it is done.
let libraryLoaded = null;
let following = false;
let followAgain = false;
async function followLibrary() {
  if (following) {
    followAgain = true;
    return;
  }
  following = true;
  try {
    await libraryLoaded;
    do {
      followAgain = false;
      const change = await session.refreshFromLibrary();
      if (change) tellLibraryChange(change);
    } while (followAgain);
  } finally {
    following = false;
  }
}

// While the catalog reads the folder for the first time, the page asks about every second,
// taking in what it read meanwhile.
const INDEXING_POLL_MS = 1000;
let indexingTimer = 0;
function followIndexing() {
  if (!session.indexing || indexingTimer) return;
  indexingTimer = setTimeout(() => {
    indexingTimer = 0;
    followLibrary();
  }, INDEXING_POLL_MS);
}

let sortNoticeTimer = 0;
function tellLibraryChange({currentGone, bagGone}) {
  if (currentGone) {
    const what = currentGone.type === 'video' ? 'video' : 'photo';
    const text = `This ${what} was deleted outside DedoDurur`;
    const notice = byId('sort-notice');
    notice.textContent = text;
    notice.hidden = false;
    clearTimeout(sortNoticeTimer);
    sortNoticeTimer = setTimeout(() => {
      notice.hidden = true;
    }, 6000);
    announce(text);
  }
  if (bagGone.length > 0) {
    const notice = `${plural(bagGone.length, 'item was', 'items were')} deleted outside ` +
        `DedoDurur (${names(bagGone)}), so taken out of the junk bag.`;
    bagView.showOutcome({notice});
    if (document.body.dataset.screen === 'bag') announce(notice);
  }
}

async function start() {
  reportUnreachable();
  watchSaving();
  refreshStorage();
  await ensureAccess();
  showScreen('loading');
  await sendInherited();
  // Listening before the first reading, so that no change falls between the two.
  new LibraryEvents(followLibrary).start();
  libraryLoaded = session.load();
  await libraryLoaded;
  session.onChange(renderChrome);
  session.onChange(followIndexing);
  renderChrome();
  followIndexing();
  // How the window stands, read-only, for the page's tests.
  Object.defineProperty(window, 'dedodurur',
                        {value: Object.freeze({paging: () => session.paging()})});
  byId('tabs').hidden = false;
  byId('delete-button').addEventListener('click', deleteBag);
  window.addEventListener('hashchange', openRoute);
  document.addEventListener('keydown', onKey);
  openRoute();
  document.body.dataset.ready = 'true';
  accessView.watch();
  await session.dropStaleKeys();
  document.body.dataset.checked = 'true';
}

start();
