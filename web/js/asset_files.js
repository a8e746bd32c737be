// What each asset is made of, file by file, from the Library plugin: a Live Photo's still and
// clip, a RAW beside its JPEG, an edit beside its original. The scan names one file per asset;
// sizes and counts here are over all of them. Asked in batches, one at a time, for the items
// of the window and the bag only, and remembered, so that the swipe never waits for it; a
// program without the plugin leaves every item at the one file the scan names.

const BATCH = 200;        // URIs per call
const REMEMBERED = 20000; // assets remembered, oldest forgotten first

const known = new Map();  // uri -> [{name, size, kind}]
// uri -> the folder of its first file relative to the library root; never forgotten, so that
// every item keeps its source however large the library.
const folders = new Map();
const asked = new Set();  // uris waiting for an answer
let waiting = [];         // uris to ask for, in the order wanted
let later = [];           // uris asked for in the background, after every one in `waiting`
let pumping = null;       // the batch on its way
let unavailable = false;  // the program has no Library plugin (or does not answer it)
const listeners = new Set();

function plugin() {
  return window.Bridge.plugins.Library;
}

// listener(uris): called with the URIs whose files have just become known.
export function onFilesKnown(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Whether the files of every one of `uris` are known (true for none), or will never be.
export function allKnown(uris) {
  return unavailable || uris.every((uri) => known.has(uri));
}

export function filesAvailable() {
  return !unavailable;
}

// Asks for the files of `uris` not known yet, the first ones first; resolves once each is known
// or cannot be. Never rejects. In the background ({background: true}) they wait behind every
// request made without it, so that the whole library can be asked for without holding up the
// cards near the swipe.
export function requestFiles(uris, {background = false} = {}) {
  if (unavailable) return Promise.resolve();
  if (!background) {
    // Asked for again in the foreground: moved ahead of the background's.
    const urgent = new Set(uris);
    later = later.filter((uri) => !urgent.has(uri) || !asked.delete(uri));
  }
  const fresh = uris.filter((uri) => !known.has(uri) && !asked.has(uri));
  for (const uri of fresh) asked.add(uri);
  (background ? later : waiting).push(...fresh);
  pump();
  return new Promise((resolve) => {
    const check = () => {
      if (uris.some((uri) => asked.has(uri))) return false;
      resolve();
      return true;
    };
    if (check()) return;
    const stop = onFilesKnown(() => {
      if (check()) stop();
    });
  });
}

async function pump() {
  if (pumping || unavailable) return;
  while ((waiting.length > 0 || later.length > 0) && !unavailable) {
    const batch = (waiting.length > 0 ? waiting : later).splice(0, BATCH);
    pumping = ask(batch);
    const answered = await pumping;
    pumping = null;
    if (!answered) {
      // A program without the plugin (or one not answering): everything stays as the scan has
      // it, and no more calls go out for it.
      unavailable = true;
      waiting = [];
      later = [];
      asked.clear();
      tell(batch);
      return;
    }
    // What the library no longer shows (deleted meanwhile) is left at the scan's one file.
    for (const uri of batch) {
      asked.delete(uri);
      if (!answered.has(uri)) known.set(uri, []);
    }
    for (const [uri, {files, folder}] of answered) {
      remember(uri, files);
      if (folder !== null) folders.set(uri, folder);
    }
    tell(batch);
  }
}

// A Map of uri -> {files, folder}, or null when the call did not reach the plugin.
async function ask(uris) {
  try {
    const answer = await plugin().resources({uris});
    const found = new Map();
    for (const item of Array.isArray(answer?.items) ? answer.items : []) {
      if (typeof item?.uri !== 'string' || !Array.isArray(item.files)) continue;
      found.set(item.uri, {
        files: item.files.filter((file) => file && typeof file === 'object'),
        folder: typeof item.folder === 'string' ? item.folder : null,
      });
    }
    return found;
  } catch {
    return null;
  }
}

function remember(uri, files) {
  known.delete(uri);
  known.set(uri, files);
  while (known.size > REMEMBERED) known.delete(known.keys().next().value);
}

function tell(uris) {
  for (const listener of [...listeners]) listener(uris);
}

// The folder of the item relative to the library root ("" for the root), once known.
export function folderOf(item) {
  return folders.get(item?.uri);
}

function filesOf(item) {
  const files = known.get(item?.uri);
  return files && files.length > 0 ? files : null;
}

// How many files the item holds: 1 until its files are known.
export function fileCount(item) {
  return filesOf(item)?.length ?? 1;
}

// The bytes of all the item's files; until they are known, the catalog's sum (`bytes`) or else
// the scan's size, which also stands when none of them has a known size.
export function totalBytes(item) {
  const files = filesOf(item);
  const catalog = Number(item?.bytes);
  const scanned = item?.bytes !== null && Number.isFinite(catalog) ? catalog : Number(item?.size) || 0;
  if (!files) return scanned;
  const sizes = files.map((file) => Number(file.size)).filter((size) => Number.isFinite(size));
  if (sizes.length === 0) return scanned;
  return sizes.reduce((sum, size) => sum + size, 0);
}

// A Live Photo (or motion photo): an asset with a clip beside its still.
export function isLive(item) {
  return Boolean(filesOf(item)?.some(
      (file) => file.kind === 'pairedVideo' || file.kind === 'fullSizePairedVideo'));
}

// A photo kept both as RAW and as JPEG.
export function isRawPlusJpeg(item) {
  return Boolean(filesOf(item)?.some((file) => file.kind === 'alternatePhoto'));
}
