// Starts the app: asks about library access, loads the library, and switches between the
// screens (#sort, #bag, #stats, #settings, so that the browser's back button works).
import {AccessView} from './access_view.js';
import {BagView} from './bag_view.js';
import {byId} from './dom.js';
import {formatBytes, plural} from './format.js';
import {call, onCallFailure} from './native.js';
import {Session} from './session.js';
import {SettingsView} from './settings_view.js';
import {describeStorage, StatsView} from './stats_view.js';
import {SwipeView} from './swipe_view.js';

const ROUTES = ['sort', 'bag', 'stats', 'settings'];
const session = new Session();
const announce = makeAnnouncer(byId('status'));

const swipeView = new SwipeView(
    session, {
      stage: byId('stage'),
      meta: byId('meta'),
      count: byId('count'),
      filters: byId('filters'),
      empty: byId('sort-empty'),
      junk: byId('junk-button'),
      undo: byId('undo-button'),
      favorite: byId('favorite-button'),
      keep: byId('keep-button'),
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
const accessView = new AccessView(showScreen);
const settingsView = new SettingsView(
    session, {
      labels: byId('settings-labels'),
      videos: byId('settings-videos'),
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
  showScreen(route);
  if (route === 'sort') {
    session.refreshQueueIfStale();
    swipeView.render();
  } else if (route === 'bag') {
    bagView.render();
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
  const result = await session.deleteBag();
  button.disabled = false;
  let notice = `Moved ${plural(result.removed, 'item', 'items')} (${formatBytes(result.bytes)}) ` +
      'to the trash.';
  if (result.failed > 0) notice += ` ${plural(result.failed, 'item', 'items')} could not be moved.`;
  location.hash = '#stats';
  statsView.showNotice(notice);
  announce(notice);
  refreshStorage();
}

function onKey(event) {
  if (byId('confirm-dialog').open || document.body.dataset.screen !== 'sort') return;
  if (swipeView.handleKey(event)) event.preventDefault();
}

function watchSaving() {
  const indicator = byId('saving');
  session.outbox.onChange((pending) => {
    indicator.textContent = pending ? 'Saving…' : 'All changes saved';
    document.body.dataset.saving = String(pending);
  });
  // Whatever is still queued goes out as the page closes.
  window.addEventListener('pagehide', () => session.outbox.flushOnExit());
}

function reportUnreachable() {
  let shown = false;
  onCallFailure((method, error) => {
    console.warn(`DedoDurur.${method}:`, error);
    if (shown || !(error instanceof TypeError)) return;
    shown = true;
    byId('offline').hidden = false;
  });
}

async function start() {
  reportUnreachable();
  watchSaving();
  refreshStorage();
  await ensureAccess();
  showScreen('loading');
  await session.load();
  session.onChange(renderChrome);
  renderChrome();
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
