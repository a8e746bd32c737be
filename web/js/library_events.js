// The program's word that the library changed (files copied in, deleted or moved in the photo
// folder, or access changed), read from its event stream. The stream carries the bridge's
// token in a header, so it is read with fetch rather than an EventSource, which cannot send
// one. When it drops (the program stopped or restarted) it is opened again, waiting longer
// each time, and the library is read again once it is back: changes made meanwhile were not
// told.
const FIRST_RETRY_MS = 500;
const LAST_RETRY_MS = 15000;

export class LibraryEvents {
  #onChange;
  #generation = null;
  #retryMs = FIRST_RETRY_MS;
  #abort = null;
  #timer = 0;
  #stopped = false;

  // onChange(): called when the library may differ from what the page last read.
  constructor(onChange) {
    this.#onChange = onChange;
    // Leaving the page closes the stream at once rather than when the connection times out.
    window.addEventListener('pagehide', () => this.stop());
    // A page brought back from the browser's history cache listens again, and reads again.
    window.addEventListener('pageshow', (event) => {
      if (!event.persisted) return;
      this.#stopped = false;
      this.#connect(true);
    });
  }

  start() {
    this.#stopped = false;
    this.#connect(false);
  }

  stop() {
    this.#stopped = true;
    clearTimeout(this.#timer);
    this.#abort?.abort();
    this.#abort = null;
    setState('closed');
  }

  async #connect(again) {
    if (this.#stopped) return;
    const abort = new AbortController();
    this.#abort = abort;
    let first = true;
    try {
      const response = await window.Bridge.openStream('/events', abort.signal);
      if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
      for await (const event of readEvents(response.body)) {
        if (event.type !== 'library') continue;
        const generation = parseGeneration(event.data);
        if (first) {
          first = false;
          this.#retryMs = FIRST_RETRY_MS;
          setState('open');
          // A stream opened again may have missed changes, and the program may be another.
          if (again) this.#onChange();
        } else if (generation !== this.#generation) {
          this.#onChange();
        }
        this.#generation = generation;
      }
    } catch (error) {
      if (abort.signal.aborted) return;
    }
    if (this.#stopped || abort.signal.aborted) return;
    setState('closed');
    this.#timer = setTimeout(() => this.#connect(true), this.#retryMs);
    this.#retryMs = Math.min(this.#retryMs * 2, LAST_RETRY_MS);
  }
}

// The page says whether it follows the library, for its styles and for tests.
function setState(state) {
  document.documentElement.dataset.libraryEvents = state;
}

function parseGeneration(data) {
  try {
    const value = JSON.parse(data).generation;
    return typeof value === 'number' ? value : null;
  } catch (error) {
    return null;
  }
}

// The events of a text/event-stream body as they arrive: {type, data}. Comments (the
// keep-alive) and fields other than event and data are passed over.
async function* readEvents(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  let type = 'message';
  let data = [];
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) return;
      buffered += value;
      let end;
      while ((end = buffered.search(/\r\n|\r|\n/)) >= 0) {
        const line = buffered.slice(0, end);
        buffered = buffered.slice(end + (buffered.startsWith('\r\n', end) ? 2 : 1));
        if (line === '') {
          if (data.length > 0) yield {type, data: data.join('\n')};
          type = 'message';
          data = [];
          continue;
        }
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        let text = colon < 0 ? '' : line.slice(colon + 1);
        if (text.startsWith(' ')) text = text.slice(1);
        if (field === 'event') type = text;
        else if (field === 'data') data.push(text);
      }
    }
  } finally {
    reader.releaseLock();
  }
}
