// A video on a sorting card or in the bag's viewer. The player has its own small controls
// rather than the browser's: those take drags and arrow keys for seeking and volume, and on a
// card drags and arrows sort. A tap or the space bar plays and pauses.
import {el} from './dom.js';
import {formatDuration} from './format.js';
import {playableUrl, preparingText} from './playback.js';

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
export async function createVideoElement(item, onProgress = () => {}) {
  const url = await playableUrl(item, onProgress);
  if (!url) return null;
  const video = document.createElement('video');
  video.playsInline = true;
  video.preload = 'auto';
  video.src = url;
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
    this.#progress = el('span', 'player-progress');
    track.append(this.#progress);
    bar.append(this.#toggle, track, this.#time);
    this.#bar = bar;
    this.#host.append(bar);
    this.#showTime();
    this.#setState(this.#host.dataset.video);
  }

  #showTime() {
    const video = this.#video;
    if (!video || !this.#time) return;
    const total = Number.isFinite(video.duration) ? video.duration * 1000 : this.#item.duration;
    const now = video.currentTime * 1000;
    this.#time.textContent = `${formatDuration(now)} / ${formatDuration(total)}`;
    this.#progress.style.width = total > 0 ? `${Math.min(100, (100 * now) / total)}%` : '0';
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
    this.#bar = this.#toggle = null;
    this.#host.querySelector('.play')?.remove();
    if (!this.#host.querySelector('.notice')) this.#host.append(el('p', 'notice', whyNotPlayed()));
    this.#setState('unplayable');
  }
}
