// Thumbnail addresses, made a few at a time. The swipe deck asks first; grid cells that have
// scrolled away by the time their turn comes are skipped. Sizes are rounded up to a step so
// that small resizes reuse what was already made.
import {call, fileUrl} from './native.js';

const MAX_IN_FLIGHT = 4;
const SIZE_STEP = 128;
const MAX_CACHED = 600;

const cache = new Map();  // key -> Promise<string> (an address, or '' when there is none)
const waiting = [];
// Items the plugin answered for with no picture: it has the file but cannot decode it. A call
// that never reached the plugin says nothing about the file and marks nothing.
const undecodable = new Set();
let inFlight = 0;

export function thumbnailSize(cssWidth, cssHeight) {
  const ratio = window.devicePixelRatio || 1;
  const step = (n) => Math.max(SIZE_STEP, Math.ceil((n * ratio) / SIZE_STEP) * SIZE_STEP);
  return {width: step(cssWidth), height: step(cssHeight)};
}

// urgent: ahead of everything waiting. isWanted: asked again just before the call is made.
export function thumbnailUrl(uri, size, {urgent = false, isWanted = () => true} = {}) {
  const key = `${uri}@${size.width}x${size.height}`;
  const known = cache.get(key);
  if (known) {
    cache.delete(key);
    cache.set(key, known);  // most recently used last
    return known;
  }
  const promise = new Promise((resolve) => {
    const job = {uri, size, resolve, isWanted, key};
    if (urgent)
      waiting.unshift(job);
    else
      waiting.push(job);
  });
  cache.set(key, promise);
  trim();
  // After the caller's own synchronous work, so that isWanted sees the element in the page.
  queueMicrotask(pump);
  return promise;
}

function trim() {
  while (cache.size > MAX_CACHED) cache.delete(cache.keys().next().value);
}

function pump() {
  while (inFlight < MAX_IN_FLIGHT && waiting.length > 0) {
    const job = waiting.shift();
    if (!job.isWanted()) {
      cache.delete(job.key);
      job.resolve('');
      continue;
    }
    inFlight += 1;
    call('thumbnail', {uri: job.uri, width: job.size.width, height: job.size.height}, null)
        .then((answer) => {
          const url = fileUrl(answer?.path);
          if (answer && !url)
            undecodable.add(job.uri);
          else if (url)
            undecodable.delete(job.uri);
          if (!url) cache.delete(job.key);  // try again next time: it may be made by then
          job.resolve(url);
        })
        .finally(() => {
          inFlight -= 1;
          pump();
        });
  }
}

// Whether the plugin has answered that it cannot make a picture of the item: the file is
// damaged (or in a format nothing here decodes). Stays so until a later answer brings one.
export function isDamaged(uri) {
  return undecodable.has(uri);
}

// Fetches and decodes the image ahead of time, so that showing it later does not flash.
export function warm(url) {
  if (!url) return;
  const image = new Image();
  image.decoding = 'async';
  image.src = url;
  image.decode().catch(() => {});
}
