// A video on a sorting card or in the bag's viewer. The player has its own small controls
// rather than the browser's: those take drags and arrow keys for seeking and volume, and on a
// card drags and arrows sort. A tap or the space bar plays and pauses. Videos start muted, with
// a button that turns the sound on (kept for the next videos until the page is reloaded).
import {el} from './dom.js';
import {formatDuration} from './format.js';
import {canGrow, growInto, seekableEnd} from './growing_video.js';
import {playableFile, preparingText, renditionState, wholeUrl} from './playback.js';

let muted = true;  // the person's last choice in this page

export const CANNOT_PLAY = 'This browser cannot play this video. You can still sort it by its ' +
    'picture.';
export const DAMAGED = 'This file is damaged: it cannot be played. You can still sort it.';

// What the Playback plugin hands is H.264 in MP4 whenever the original is anything else, so a
// browser that decodes H.264 plays every file the plugin can read: a video that still fails is
// damaged. Only a browser without H.264 (some builds leave it out) is itself the reason.
function whyNotPlayed() {
  const probe = document.createElement('video');
  return probe.canPlayType('video/mp4; codecs="avc1.42E01E"') === '' ? CANNOT_PLAY : DAMAGED;
}

// The one place that makes the element that plays an item: the Playback plugin hands a file
// the browser plays (the original, a copy in MP4 or an encode). Resolves to a <video>, or null
// when there is no file to play. While a file is being made, onProgress(fraction) says how far.
// A file still being made plays as it grows; should that fail, the whole file plays once
// made, from where the growing one was.
export async function createVideoElement(item, onProgress = () => {}) {
  const {url, complete} = await playableFile(item, onProgress);
  if (!url) return null;
  const video = document.createElement('video');
  video.playsInline = true;
  video.preload = 'auto';
  video.muted = muted;
  if (complete || !canGrow()) {
    video.src = complete ? url : await wholeUrl(item);
    return video.getAttribute('src') ? video : null;
  }
  video.dataset.growing = 'true';
  growInto(video, url, () => renditionState(item)).then(async (whole) => {
    delete video.dataset.growing;
    if (whole || !video.isConnected) return;
    const at = video.currentTime;
    const playing = !video.paused;
    const file = await wholeUrl(item);
    if (!video.isConnected) return;
    if (!file) {
      video.dispatchEvent(new Event('error'));
      return;
    }
    video.src = file;
    video.currentTime = at;
    if (playing) video.play().catch(() => {});
  });
  return video;
}

// Plays `item` inside `host` (an element positioned for it). host.dataset.video tells where it
// is: loading, playing, paused, ended or unplayable. `poster`: the picture shown meanwhile.
export class VideoPlayer {
  #host;
  #item;
  #video = null;
  #bar = null;
  #toggle = null;
  #time = null;
  #progress = null;
  #converted = null;
  #mute = null;

  constructor(host, item) {
    this.#host = host;
    this.#item = item;
  }

  get started() {
    return this.#video !== null || this.#host.dataset.video === 'loading';
  }

  async start(poster = '') {
    if (this.started) {
      this.toggle();
      return;
    }
    this.#setState('loading');
    // Shown only while a file is being made: a ready one plays without it.
    const preparing = el('span', 'notice preparing');
    const video = await createVideoElement(this.#item, (fraction) => {
      preparing.textContent = preparingText(fraction);
      if (!preparing.isConnected) this.#host.append(preparing);
    });
    preparing.remove();
    if (!this.#host.isConnected) return;
    if (!video) {
      this.#cannotPlay();
      return;
    }
    video.className = 'photo';
    video.poster = poster;
    video.setAttribute('aria-label', this.#item.name || 'Video');
    this.#video = video;
    video.addEventListener('error', () => this.#cannotPlay());
    // Some files open but hold no stream the browser decodes (audio only is left): no picture.
    video.addEventListener('loadedmetadata', () => {
      if (video.videoWidth === 0 && video.videoHeight === 0) this.#cannotPlay();
    });
    video.addEventListener('playing', () => this.#setState('playing'));
    video.addEventListener('pause', () => {
      if (!video.ended && this.#video) this.#setState('paused');
    });
    video.addEventListener('ended', () => this.#setState('ended'));
    video.addEventListener('timeupdate', () => this.#showTime());
    video.addEventListener('progress', () => this.#showTime());
    video.addEventListener('volumechange', () => this.#showMuted());
    this.#host.querySelector('.frame').append(video);
    this.#addBar();
    video.play().catch(() => {});
  }

  toggle() {
    const video = this.#video;
    if (!video) return;
    if (video.paused || video.ended)
      video.play().catch(() => {});
    else
      video.pause();
  }

  stop() {
    this.#video?.pause();
  }

  #addBar() {
    const bar = el('div', 'player');
    this.#toggle = el('button', 'player-toggle');
    this.#toggle.type = 'button';
    this.#toggle.addEventListener('click', () => this.toggle());
    this.#time = el('span', 'player-time');
    const track = el('span', 'player-track');
    this.#converted = el('span', 'player-converted');
    this.#progress = el('span', 'player-progress');
    track.append(this.#converted, this.#progress);
    // A press on the line seeks there, but never past what is converted so far.
    track.addEventListener('click', (event) => {
      const video = this.#video;
      const box = track.getBoundingClientRect();
      const total = this.#totalSeconds();
      if (!video || box.width <= 0 || !(total > 0)) return;
      const wanted = ((event.clientX - box.left) / box.width) * total;
      video.currentTime = Math.max(0, Math.min(wanted, seekableEnd(video)));
    });
    this.#mute = el('button', 'player-mute');
    this.#mute.type = 'button';
    this.#mute.setAttribute('aria-label', 'Mute');
    this.#mute.addEventListener('click', () => {
      if (!this.#video) return;
      muted = !this.#video.muted;
      this.#video.muted = muted;
    });
    bar.append(this.#toggle, track, this.#time, this.#mute);
    this.#bar = bar;
    this.#host.append(bar);
    this.#showTime();
    this.#showMuted();
    this.#setState(this.#host.dataset.video);
  }

  #showMuted() {
    if (!this.#mute || !this.#video) return;
    const silent = this.#video.muted;
    this.#mute.setAttribute('aria-pressed', String(silent));
    this.#mute.title = silent ? 'Sound off' : 'Sound on';
    this.#mute.replaceChildren(el('span', `glyph glyph-${silent ? 'muted' : 'sound'}`));
  }

  // The video's length in seconds: the element's once known, else the library's.
  #totalSeconds() {
    const video = this.#video;
    if (video && Number.isFinite(video.duration)) return video.duration;
    return (this.#item.duration || 0) / 1000;
  }

  #showTime() {
    const video = this.#video;
    if (!video || !this.#time) return;
    const total = this.#totalSeconds() * 1000;
    const now = video.currentTime * 1000;
    this.#time.textContent = `${formatDuration(now)} / ${formatDuration(total)}`;
    const share = (ms) => (total > 0 ? `${Math.min(100, (100 * ms) / total)}%` : '0');
    this.#progress.style.width = share(now);
    this.#converted.style.width = share(seekableEnd(video) * 1000);
  }

  #setState(state) {
    this.#host.dataset.video = state;
    if (!this.#toggle) return;
    const playing = state === 'playing' || state === 'loading';
    this.#toggle.replaceChildren(el('span', `glyph glyph-${playing ? 'pause' : 'play'}`));
    this.#toggle.setAttribute('aria-label', `${playing ? 'Pause' : 'Play'} ${this.#item.name}`);
  }

  #cannotPlay() {
    if (this.#video) {
      this.#video.removeAttribute('src');
      this.#video.load();
      this.#video.remove();
      this.#video = null;
    }
    this.#bar?.remove();
    this.#bar = this.#toggle = this.#mute = null;
    this.#host.querySelector('.play')?.remove();
    if (!this.#host.querySelector('.notice')) this.#host.append(el('p', 'notice', whyNotPlayed()));
    this.#setState('unplayable');
  }
}
