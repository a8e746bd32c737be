// A rendition the Playback plugin is still writing plays while it grows: the file is a
// fragmented MP4 (its index in front, then fragments of about two seconds), which the page
// reads as far as it is written and appends to a MediaSource. Media Source Extensions rather
// than a plain address: a <video> treats a file whose end is unknown as a live stream it
// cannot seek in, and would take the end of what is written for the end of the video.

// The MIME type with codecs that MediaSource.addSourceBuffer needs, read from the front of
// the file (its 'moov'); '' when the front is not there yet or names codecs this does not
// know, for which the page waits for the whole file instead.
export function mediaSourceType(bytes) {
  const index = movieBox(bytes);
  if (!index) return '';
  const video = videoCodec(index);
  if (!video) return '';
  const audio = audioCodec(index);
  if (audio === null) return '';
  return `video/mp4; codecs="${[video, audio].filter(Boolean).join(', ')}"`;
}

// The 'moov' box, once all of it is there: the file's top-level boxes are walked to it, so
// that nothing in the media data after it is taken for a codec's name.
function movieBox(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at + 8 <= bytes.length;) {
    let size = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    let header = 8;
    if (size === 1) {
      if (at + 16 > bytes.length) return null;
      size = Number(view.getBigUint64(at + 8));
      header = 16;
    }
    if (size < header) return null;
    if (type === 'moov') return at + size <= bytes.length ? bytes.subarray(at, at + size) : null;
    at += size;
  }
  return null;
}

function find(bytes, name, from = 0) {
  const codes = [...name].map((c) => c.charCodeAt(0));
  for (let i = from; i + codes.length <= bytes.length; i++) {
    if (codes.every((code, j) => bytes[i + j] === code)) return i;
  }
  return -1;
}

function hex(value) {
  return value.toString(16).toUpperCase().padStart(2, '0');
}

function videoCodec(bytes) {
  // H.264: avc1.PPCCLL from the decoder configuration (profile, constraints, level).
  const avc = find(bytes, 'avcC');
  if (avc >= 0 && avc + 8 <= bytes.length && find(bytes, 'avc1') >= 0) {
    return `avc1.${hex(bytes[avc + 5])}${hex(bytes[avc + 6])}${hex(bytes[avc + 7])}`;
  }
  // VP9: vp09.PP.LL.DD from its configuration box (version and flags come first).
  const vp9 = find(bytes, 'vpcC');
  if (vp9 >= 0 && vp9 + 11 <= bytes.length) {
    const two = (value) => String(value).padStart(2, '0');
    return `vp09.${two(bytes[vp9 + 8])}.${two(bytes[vp9 + 9])}.${two(bytes[vp9 + 10] >> 4)}`;
  }
  return '';
}

// '' for a file without sound, null for sound this does not name.
function audioCodec(bytes) {
  if (find(bytes, 'mp4a') >= 0) return 'mp4a.40.2';
  if (find(bytes, 'Opus') >= 0) return 'opus';
  if (find(bytes, 'soun') < 0) return '';
  return null;
}

const POLL_MS = 300;

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The bytes of the file from `offset` on, as far as it is written: empty when there are no
// more yet. Throws when the file cannot be read (gone, or refused).
async function readFrom(url, offset) {
  const response = await fetch(url, {headers: {Range: `bytes=${offset}-`}, cache: 'no-store'});
  if (response.status === 416) return new Uint8Array(0);
  if (!response.ok) throw new Error(`the growing video answered ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  // A server that ignores the range sends the file from its start.
  return response.status === 200 && offset > 0 ? bytes.subarray(offset) : bytes;
}

function appended(buffer, bytes) {
  return new Promise((resolve, reject) => {
    buffer.addEventListener('updateend', resolve, {once: true});
    buffer.addEventListener('error', () => reject(new Error('the fragment was refused')),
                            {once: true});
    buffer.appendBuffer(bytes);
  });
}

export function canGrow() {
  return typeof MediaSource === 'function';
}

// Plays the file at `url` in `video` while it is written. `state()` resolves to the plugin's
// progress state of the rendition ('working', 'ready', ...): once it is 'ready' the file is
// whole, and what is left of it is appended before the stream ends. Seeking stays within what
// is appended: a MediaSource of unknown duration is seekable up to the end of its buffer.
// Resolves true once the whole file is in, false when it could not be played this way (the
// caller then waits for the whole file).
export function growInto(video, url, state) {
  const source = new MediaSource();
  video.src = URL.createObjectURL(source);
  return new Promise((resolve) => {
    source.addEventListener('sourceopen', () => {
      URL.revokeObjectURL(video.src);
      feed(video, source, url, state).then(resolve, () => resolve(false));
    }, {once: true});
  });
}

async function feed(video, source, url, state) {
  let offset = 0;
  let buffer = null;
  let front = new Uint8Array(0);  // the start of the file, until its codecs are known
  let shown = false;
  for (;;) {
    // The element was emptied, given another source or taken off the page (the card swiped
    // away): nothing to feed any more.
    shown ||= video.isConnected;
    if (source.readyState !== 'open' || (shown && !video.isConnected)) return false;
    const bytes = await readFrom(url, offset);
    if (bytes.length > 0) {
      offset += bytes.length;
      if (!buffer) {
        const joined = new Uint8Array(front.length + bytes.length);
        joined.set(front);
        joined.set(bytes, front.length);
        const type = mediaSourceType(joined);
        if (!type) {
          // The whole front has not arrived yet (the 'moov' comes first, and is small).
          if (joined.length > 1 << 20) return false;
          front = joined;
          continue;
        }
        if (!MediaSource.isTypeSupported(type)) return false;
        buffer = source.addSourceBuffer(type);
        await appended(buffer, joined);
        front = null;
      } else {
        await appended(buffer, bytes);
      }
      continue;
    }
    const now = await state();
    if (now === 'ready') {
      // The conversion is over, so the file is whole: what is left of it is already written.
      const rest = await readFrom(url, offset);
      if (rest.length > 0) {
        offset += rest.length;
        if (!buffer) return false;
        await appended(buffer, rest);
      }
      if (!buffer || source.readyState !== 'open') return false;
      source.endOfStream();
      return true;
    }
    if (now !== 'queued' && now !== 'working') return false;
    await pause(POLL_MS);
  }
}

// The end of what `video` may seek to: what is buffered of a growing file, all of a whole one.
export function seekableEnd(video) {
  const ranges = video.seekable;
  return ranges.length > 0 ? ranges.end(ranges.length - 1) : 0;
}
