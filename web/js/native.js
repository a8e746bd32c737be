// The one way to the native plugin. Its methods answer every call, failures included; a call
// that never reached a method (the program has stopped, or an older program lacks the method)
// reads as the caller's fallback, so one missing method degrades a feature instead of the app.
const plugin = window.Bridge.plugins.DedoDurur;
const failureListeners = new Set();

export async function call(method, options = {}, fallback = {}) {
  try {
    const data = await plugin[method](options);
    return data ?? fallback;
  } catch (error) {
    for (const listener of failureListeners) listener(method, error);
    return fallback;
  }
}

export function onCallFailure(listener) {
  failureListeners.add(listener);
}

export function fileUrl(path) {
  return path ? window.Bridge.convertFileSrc(path) : '';
}

// Sent while the page goes away, when a fetch might be cut off. Same origin, so the session
// cookie goes with it in place of the Authorization header.
export function sendOnExit(method, options) {
  const body = new Blob([JSON.stringify(options)], {type: 'application/json'});
  return navigator.sendBeacon(`/bridge/DedoDurur/${method}`, body);
}
