// Videos through the Playback plugin: every video gets a file the browser can play (the
// original when it already is one, otherwise a copy or an encode made by the plugin), and the
// next videos are asked for ahead so that a swipe rarely waits for one. A video being made is
// answered as soon as its first seconds play, and plays while the rest is made.

import {formatPercent} from './format.js';
import {fileUrl} from './native.js';

const AHEAD = 2;            // videos asked for beyond the one on screen
const POLL_MS = 400;        // how often a waiting card asks how far the rendition is
const REMEMBERED = 256;     // videos remembered as made ahead, oldest forgotten first

// The same height for the video on screen and those made ahead, so that they share one
// rendition: the smallest common height that fills the screen's pixels, at most 1080.
export const MAX_HEIGHT = (() => {
  const pixels = (window.screen?.height || 1080) * (window.devicePixelRatio || 1);
  return [480, 720, 1080].find((height) => height >= pixels) ?? 1080;
})();

const inFlight = new Map();    // uri -> Promise of {path, mode, complete}, while the plugin works
const prefetched = new Set();  // uris made ahead already, not asked for again
let wanted = [];               // uris to have ready, the most wanted first
let prefetching = null;        // the uri being made ahead

function plugin() {
  return window.Bridge.plugins.Playback;
}

// Every call asks for the first seconds of a rendition (progressive), and for how much of it
// is written.
async function ask(method, uri, fallback) {
  try {
    return (await plugin()[method]({uri, maxHeight: MAX_HEIGHT, progressive: true})) ?? fallback;
  } catch {
    return fallback;
  }
}

// One request at a time per video: the card and the prefetch wait for the same answer. A
// settled answer is not reused, since the file it names may have been pruned meanwhile:
// asking again costs the plugin one look at its cache.
function playable(uri) {
  let answer = inFlight.get(uri);
  if (!answer) {
    answer = askUntilAnswered(uri).finally(() => inFlight.delete(uri));
    inFlight.set(uri, answer);
  }
  return answer;
}

// A long encode keeps its call open for minutes; should the connection be cut meanwhile (a
// server or proxy time limit), the rendition is still being made: it is followed through short
// progress calls and asked for again once done.
async function askUntilAnswered(uri) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const answer = await ask('playable', uri, null);
    if (answer) return answer;
    for (;;) {
      const {state} = await ask('progress', uri, {state: 'none'});
      if (state !== 'queued' && state !== 'working') break;
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }
  return {path: ''};
}

// The playable file for the video: {url, complete}, url '' when it cannot be played, complete
// false while the file is still being written. While the plugin makes its first seconds,
// onProgress(fraction) is called with the share of the video done.
export async function playableFile(item, onProgress = () => {}) {
  const answer = playable(item.uri);
  let settled = false;
  answer.finally(() => { settled = true; });
  (async () => {
    while (!settled) {
      const progress = await ask('progress', item.uri, {state: 'none', fraction: 0});
      if (settled) break;
      if (progress.state === 'queued' || progress.state === 'working') {
        onProgress(Number(progress.fraction) || 0);
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  })();
  const {path, complete} = await answer;
  // An older program answers whole files only, without saying so.
  return {url: fileUrl(path), complete: complete !== false};
}

// The plugin's state of the video's rendition: 'queued', 'working', 'ready', 'failed', 'none'.
export async function renditionState(item) {
  return (await ask('progress', item.uri, {state: 'none'})).state;
}

// The whole file, once made: waits for the plugin to finish it.
export async function wholeUrl(item) {
  for (;;) {
    const state = await renditionState(item);
    if (state !== 'queued' && state !== 'working') break;
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
  const {url, complete} = await playableFile(item);
  return complete ? url : '';
}

// items: the video on screen (if any) and the ones after it, in order; the first videos
// among them are made ahead, one at a time. A call for a rendition is answered only once its
// first seconds are ready, and holds one of the few connections a browser opens to a server
// until then: more of them at once would stall every other call of the app, and the plugin
// makes one at a time anyway (the next one it is asked for waits behind the one it makes).
export function prefetchVideos(items) {
  wanted = items.filter((item) => item?.type === 'video')
               .slice(0, AHEAD + 1)
               .map((item) => item.uri);
  makeNext();
}

function makeNext() {
  if (prefetching) return;
  const uri = wanted.find((candidate) => !prefetched.has(candidate));
  if (!uri) return;
  prefetching = uri;
  playable(uri).then(() => {
    // Asked once, whatever the answer: a video that cannot be played is not asked again.
    remember(uri);
    prefetching = null;
    makeNext();
  });
}

function remember(uri) {
  prefetched.add(uri);
  while (prefetched.size > REMEMBERED) prefetched.delete(prefetched.values().next().value);
}

export function preparingText(fraction) {
  return `Preparing video… ${formatPercent(fraction)}`;
}

const pairedInFlight = new Map();  // uri -> Promise of an address, while the plugin works

// The address of the motion of a Live Photo (its paired video, made playable by the plugin),
// or '' when it has none or the program cannot make one. Short clips: no progress is told.
export function pairedVideoUrl(item) {
  let answer = pairedInFlight.get(item.uri);
  if (!answer) {
    answer = (async () => {
      try {
        const made = await plugin().playable(
            {uri: item.uri, maxHeight: MAX_HEIGHT, resource: 'pairedVideo'});
        return fileUrl(made?.path || '');
      } catch {
        return '';
      }
    })().finally(() => pairedInFlight.delete(item.uri));
    pairedInFlight.set(item.uri, answer);
  }
  return answer;
}
