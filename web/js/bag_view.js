// The junk bag as a grid of thumbnails. Only the rows in view (and a few around them) exist
// in the page, so a bag of ten thousand scrolls like a bag of ten.
import {button, el} from './dom.js';
import {formatBytes, labelName, plural} from './format.js';
import {thumbnailSize, thumbnailUrl} from './thumbnails.js';

const GAP = 8;
const MIN_CELL = 150;
const SPARE_ROWS = 2;

export class BagView {
  #session;
  #ui;
  #announce;
  #items = [];
  #cells = new Map();  // uri -> element
  #layout = {columns: 1, cell: MIN_CELL};
  #frame = 0;

  // ui: {viewport, sizer, summary, help, deleteButton, empty, dialog, dialogText}
  constructor(session, ui, announce) {
    this.#session = session;
    this.#ui = ui;
    this.#announce = announce;
    ui.viewport.addEventListener('scroll', () => this.#schedule());
    window.addEventListener('resize', () => this.#schedule(true));
    session.onChange(() => {
      if (!ui.viewport.closest('[hidden]')) this.render();
    });
  }

  render() {
    this.#items = this.#session.bagItems();
    const count = this.#items.length;
    const bytes = this.#items.reduce((sum, item) => sum + (item.size || 0), 0);
    this.#ui.summary.textContent = count === 0 ?
        'The junk bag is empty' :
        `${plural(count, 'item', 'items')} · ${formatBytes(bytes)}`;
    this.#ui.deleteButton.hidden = count === 0;
    this.#ui.deleteButton.textContent = `Delete ${plural(count, 'item', 'items')}…`;
    this.#ui.empty.hidden = count > 0;
    this.#ui.help.hidden = count === 0;
    this.#ui.viewport.hidden = count === 0;
    this.#layoutGrid();
    this.#drawVisible(true);
  }

  // Asks once; resolves to whether the person confirmed.
  confirmDelete() {
    const count = this.#items.length;
    const bytes = this.#items.reduce((sum, item) => sum + (item.size || 0), 0);
    const {dialog, dialogText} = this.#ui;
    dialogText.textContent = `${plural(count, 'item', 'items')} (${formatBytes(bytes)}) will be ` +
        'moved to the desktop trash. You can restore them from there until the trash is emptied.';
    dialog.returnValue = '';
    dialog.showModal();
    return new Promise((resolve) => {
      dialog.addEventListener(
          'close', () => resolve(dialog.returnValue === 'delete'), {once: true});
    });
  }

  #schedule(relayout = false) {
    if (this.#frame) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      if (relayout) this.#layoutGrid();
      this.#drawVisible(relayout);
    });
  }

  #layoutGrid() {
    const width = this.#ui.viewport.clientWidth || 320;
    const columns = Math.max(2, Math.floor((width + GAP) / (MIN_CELL + GAP)));
    const cell = Math.floor((width - GAP * (columns - 1)) / columns);
    this.#layout = {columns, cell};
    const rows = Math.ceil(this.#items.length / columns);
    this.#ui.sizer.style.height = `${Math.max(0, rows * (cell + GAP) - GAP)}px`;
  }

  #visibleRange() {
    const {columns, cell} = this.#layout;
    const row = cell + GAP;
    const top = this.#ui.viewport.scrollTop;
    const height = this.#ui.viewport.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / row) - SPARE_ROWS);
    const last = Math.ceil((top + height) / row) + SPARE_ROWS;
    return {start: first * columns, end: Math.min(this.#items.length, last * columns)};
  }

  #drawVisible(reposition) {
    const {start, end} = this.#visibleRange();
    const wanted = new Set();
    for (let index = start; index < end; index += 1) {
      const item = this.#items[index];
      wanted.add(item.uri);
      let cell = this.#cells.get(item.uri);
      if (!cell) {
        cell = this.#makeCell(item);
        this.#cells.set(item.uri, cell);
        this.#ui.sizer.append(cell);
        reposition = true;
      }
      if (reposition || cell.dataset.index !== String(index)) this.#place(cell, index);
    }
    for (const [uri, cell] of this.#cells) {
      if (wanted.has(uri)) continue;
      cell.remove();
      this.#cells.delete(uri);
    }
  }

  #place(cell, index) {
    const {columns, cell: size} = this.#layout;
    cell.dataset.index = String(index);
    cell.setAttribute('aria-posinset', String(index + 1));
    cell.setAttribute('aria-setsize', String(this.#items.length));
    cell.style.width = cell.style.height = `${size}px`;
    cell.style.transform = `translate(${(index % columns) * (size + GAP)}px, ${
        Math.floor(index / columns) * (size + GAP)}px)`;
  }

  // The focused button has just gone with its cell; the neighbour that took its place gets
  // the focus, so a keyboard user can go on taking items out.
  #focusNear(index) {
    const next = this.#items[Math.min(index, this.#items.length - 1)];
    const target = next && this.#cells.get(next.uri)?.querySelector('.take-out');
    (target || this.#ui.summary).focus();
  }

  #makeCell(item) {
    const cell = el('div', 'cell');
    cell.setAttribute('role', 'listitem');
    cell.dataset.uri = item.uri;
    const image = el('img', 'cell-photo');
    image.alt = item.name || 'Photo';
    image.draggable = false;
    const caption = el('span', 'cell-caption');
    caption.append(
        el('span', 'cell-name', item.name || 'Untitled'),
        el('span', 'cell-size', `${labelName(item.path)} · ${formatBytes(item.size)}`));
    const takeOut = button('take-out', 'Take out', () => {
      const index = Number(cell.dataset.index);
      this.#session.takeOut(item.uri);
      this.#announce(`${item.name} taken out of the junk bag`);
      this.#focusNear(index);
    });
    takeOut.setAttribute('aria-label', `Take ${item.name} out of the junk bag`);
    cell.append(image, caption, takeOut);
    if (item.type === 'video') cell.append(el('span', 'cell-video', '▶'));
    const size = thumbnailSize(this.#layout.cell, this.#layout.cell);
    thumbnailUrl(item.uri, size, {isWanted: () => cell.isConnected}).then((url) => {
      if (!url) {
        cell.classList.add('no-preview');
        return;
      }
      image.onload = () => cell.classList.add('loaded');
      image.src = url;
    });
    return cell;
  }
}
