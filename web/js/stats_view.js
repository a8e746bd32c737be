// What the cleanup has done so far, and how much room the disk has.
import {formatBytes, formatCount} from './format.js';
import {call} from './native.js';

const TILES = [
  ['removedFiles', (v) => formatCount(v)],
  ['removedBytes', (v) => formatBytes(v)],
  ['swipes', (v) => formatCount(v)],
  ['kept', (v) => formatCount(v)],
];

export class StatsView {
  #ui;

  // ui: {tiles: {removedFiles, removedBytes, swipes, kept} (the value elements), storage, notice}
  constructor(ui) {
    this.#ui = ui;
  }

  async render(stats) {
    const totals = stats || (await call('getStats', {}, {}));
    for (const [key, format] of TILES) this.#ui.tiles[key].textContent = format(totals[key] || 0);
    const storage = await call('cacheInfo', {}, {});
    this.#ui.storage.textContent = describeStorage(storage);
  }

  showNotice(text) {
    this.#ui.notice.textContent = text;
    this.#ui.notice.hidden = !text;
  }
}

export function describeStorage(info) {
  if (!info || !Number.isFinite(info.free) || !(info.total > 0)) return '';
  return `${formatBytes(info.free)} free of ${formatBytes(info.total)}`;
}
