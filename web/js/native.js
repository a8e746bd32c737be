// The one way to the native plugin. Its methods answer every call, failures included; a call
// that never reached a method (the program has stopped, or an older program lacks the method)
// reads as the caller's fallback, so one missing method degrades a feature instead of the app.
const plugin = window.Bridge.plugins.DedoDurur;
const failureListeners = new Set();
const answerListeners = new Set();

export async function call(method, options = {}, fallback = {}) {
  try {
    const data = await plugin[method](options);
    for (const listener of answerListeners) listener(method);
    return data ?? fallback;
  } catch (error) {
    for (const listener of failureListeners) listener(method, error);
    return fallback;
  }
}

// The same call for writes that must not be lost: it rejects when the call did not reach the
// method, so that the caller can keep the write and send it again.
export async function send(method, options = {}) {
  try {
    const data = await plugin[method](options);
    for (const listener of answerListeners) listener(method);
    return data;
  } catch (error) {
    for (const listener of failureListeners) listener(method, error);
    throw error;
  }
}

export function onCallFailure(listener) {
  failureListeners.add(listener);
}

// Called whenever the program answered a call: it is reachable again.
export function onCallAnswer(listener) {
  answerListeners.add(listener);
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
