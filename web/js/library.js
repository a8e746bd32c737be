// The catalog's own calls on the Library plugin: the library a page at a time in the order the
// settings choose, its counts from the catalog's indexes, and items by URI. The page never
// holds the whole library; these are how it learns about what it does not hold. Each answers
// null when the call did not reach the plugin (an older program, or one not answering), so the
// caller can keep what it has.

// What one call of counts or items takes at most.
const CHUNK = 10000;
const KIND_KEYS = ['image', 'video'];

function plugin() {
  return window.Bridge.plugins.Library;
}

async function ask(method, options) {
  try {
    return (await plugin()[method](options)) ?? {};
  } catch (error) {
    console.warn(`Library.${method}:`, error);
    return null;
  }
}

const isItem = (item) => item && typeof item === 'object' && typeof item.uri === 'string';

// {items, next, mark}: `next` the cursor for the page after, null when nothing follows.
export async function page(options) {
  const answer = await ask('page', options);
  if (!answer) return null;
  return {
    items: Array.isArray(answer.items) ? answer.items.filter(isItem) : [],
    next: typeof answer.next === 'string' ? answer.next : null,
    mark: typeof answer.mark === 'string' ? answer.mark : null,
  };
}

// Counts by source label and kind: a Map label -> {image, video}.
export function emptyCounts() {
  return new Map();
}

function readSources(sources, into) {
  for (const entry of Array.isArray(sources) ? sources : []) {
    if (typeof entry?.label !== 'string') continue;
    const counts = into.get(entry.label) ?? {image: 0, video: 0};
    for (const kind of KIND_KEYS) counts[kind] += Math.max(0, Number(entry[kind]) || 0);
    into.set(entry.label, counts);
  }
  return into;
}

// The whole visible library: {sources (a Map as above), indexing: {done, estimate} or null}.
export async function libraryCounts() {
  const answer = await ask('counts', {});
  if (!answer) return null;
  const indexing = answer.indexing && typeof answer.indexing === 'object' ?
      {done: Number(answer.indexing.done) || 0, estimate: Number(answer.indexing.estimate) || 0} :
      null;
  return {sources: readSources(answer.sources, emptyCounts()), indexing};
}

// The same counts of `uris` only (each counted once), asked in chunks; null when a chunk got
// no answer.
export async function countsOf(uris) {
  const unique = [...new Set(uris)];
  const sources = emptyCounts();
  for (let i = 0; i < unique.length; i += CHUNK) {
    const answer = await ask('counts', {uris: unique.slice(i, i + CHUNK)});
    if (!answer) return null;
    readSources(answer.sources, sources);
  }
  return sources;
}

// The items of `uris` that name an asset, in the order given, asked in chunks; null when a
// chunk got no answer.
export async function itemsOf(uris) {
  const found = [];
  for (let i = 0; i < uris.length; i += CHUNK) {
    const answer = await ask('items', {uris: uris.slice(i, i + CHUNK)});
    if (!answer) return null;
    if (Array.isArray(answer.items)) found.push(...answer.items.filter(isItem));
  }
  return found;
}
