// Whether the program's own files took every change. A store whose disk refuses it (full, or
// read-only) keeps the changes in memory for the run and saves them once it can; until then
// the corner says "Not saved yet", so that nobody quits believing the work is on disk.

// In the order they are named.
const STORE_NAMES = {
  kept: 'kept list',
  preferences: 'bag, settings, statistics',
  catalog: 'favourites',
};

// The stores of an answer of Storage.state that hold unsaved changes; none for anything else
// (an older program without the plugin answers nothing).
export function unsavedStores(answer) {
  if (!answer || answer.saved !== false || !Array.isArray(answer.unsaved)) return [];
  return answer.unsaved.filter((name) => typeof name === 'string');
}

// "kept list, favourites", from store names.
export function describeStores(stores) {
  const known = Object.keys(STORE_NAMES).filter((store) => stores.includes(store));
  const others = stores.filter((store) => !(store in STORE_NAMES));
  return [...known.map((store) => STORE_NAMES[store]), ...others].join(', ');
}

// Asks the program now, again after every answered write (`nudge`), and every `intervalMs`
// while the page is shown; calls `onChange(stores)` whenever the answer changes.
export function watchStorage(onChange, {intervalMs = 15000} = {}) {
  let current = [];
  let asking = false;
  let again = false;
  const ask = async () => {
    if (asking) {
      again = true;
      return;
    }
    asking = true;
    let stores = current;
    try {
      stores = unsavedStores(await window.Bridge.plugins.Storage.state({}));
    } catch {
      // The program is away or older: what the outbox says is all there is to say.
      stores = [];
    }
    asking = false;
    if (stores.join('\n') !== current.join('\n')) {
      current = stores;
      onChange(stores);
    }
    if (again) {
      again = false;
      ask();
    }
  };
  setInterval(() => {
    if (document.visibilityState === 'visible') ask();
  }, intervalMs);
  ask();
  return {
    nudge: ask,
    get stores() {
      return current;
    }
  };
}
