// The junk bag as a grid of thumbnails. Only the rows in view (and a few around them) exist
// in the page, so a bag of ten thousand scrolls like a bag of ten; their items are asked for by
// URI as the rows come into view, and the rest behind them for the summary.
import {
  allKnown,
  fileCount,
  filesAvailable,
  onFilesKnown,
  requestFiles,
  totalBytes,
} from './asset_files.js';
import {button, el} from './dom.js';
import {formatBytes, formatDate, formatDuration, labelName, plural} from './format.js';
import {showNoPreview} from './swipe_view.js';
import {thumbnailSize, thumbnailUrl} from './thumbnails.js';
import {VideoPlayer} from './video_player.js';

const GAP = 8;
const SMALL_GAP = 4;
const MIN_CELL = 150;
// Small screens get more, smaller tiles; their captions give way to a tap that opens the item.
const SMALL_SCREEN = 560;
const MIN_SMALL_CELL = 84;
const COMPACT_CELL = 120;
// Large screens, where the type is larger too (app.css), get larger tiles.
const LARGE_SCREEN = {width: 1800, height: 1100};
const MIN_LARGE_CELL = 220;
const SPARE_ROWS = 2;
const NAMED_IN_CONFIRMATION = 5;
// Items asked for at once around the rows in view.
const ASKED_AROUND = 200;

export class BagView {
  #session;
  #ui;
  #announce;
  #uris = [];
  #all = null;  // every item of the bag, once asked for: the summary's
  #render = 0;  // counts the renders, so that a late answer for an earlier one is dropped
  #asked = new Set();  // the URIs asked for in this render
  #cells = new Map();  // uri -> element
  #layout = {columns: 1, cell: MIN_CELL, gap: GAP};
  #viewerPlayer = null;
  #frame = 0;

  // ui: {viewport, sizer, summary, help, deleteButton, empty, dialog, dialogText, dialogList,
  //      viewer, viewerStage, viewerName, viewerDetails, viewerTakeOut, notice, error}
  constructor(session, ui, announce) {
    this.#session = session;
    this.#ui = ui;
    this.#announce = announce;
    ui.viewer.addEventListener('close', () => {
      this.#viewerPlayer?.stop();
      this.#viewerPlayer = null;
      ui.viewerStage.replaceChildren();
    });
    ui.viewport.addEventListener('scroll', () => this.#schedule());
    window.addEventListener('resize', () => this.#schedule(true));
    session.onChange(() => {
      if (!ui.viewport.closest('[hidden]')) this.render();
    });
    onFilesKnown((uris) => {
      if (ui.viewport.closest('[hidden]')) return;
      this.#renderSummary();
      for (const uri of uris) {
        const cell = this.#cells.get(uri);
        const item = this.#session.bagItem(uri);
        if (cell && item) cell.querySelector('.cell-size').textContent = this.#cellSize(item);
      }
    });
  }

  render() {
    this.#uris = [...this.#session.bag];
    this.#all = null;
    const render = ++this.#render;
    const count = this.#uris.length;
    // The rows in view first, then every item and file of the bag, which its summary and its
    // confirmation count.
    const {start, end} = this.#visibleRange();
    const near = this.#uris.slice(Math.max(0, start - ASKED_AROUND / 2), end + ASKED_AROUND / 2);
    this.#asked = new Set(near);
    this.#session.bagItemsOf(near)
        .then(() => {
          if (render === this.#render) this.#drawVisible(true);
          return this.#session.bagItems();
        })
        .then((items) => {
          if (render !== this.#render || !items) return;
          this.#all = items;
          requestFiles(items.map((item) => item.uri));
          this.#renderSummary();
        });
    this.#renderSummary();
    this.#ui.deleteButton.hidden = count === 0;
    this.#ui.deleteButton.textContent = `Delete ${plural(count, 'item', 'items')}…`;
    this.#ui.empty.hidden = count > 0;
    this.#ui.help.hidden = count === 0;
    this.#ui.viewport.hidden = count === 0;
    this.#layoutGrid();
    this.#drawVisible(true);
  }

  #renderSummary() {
    const count = this.#uris.length;
    const all = this.#all;
    this.#ui.summary.textContent = count === 0 ? 'The junk bag is empty' :
        !all ? plural(count, 'item', 'items') :
               describeFiles(all) ?? `${plural(count, 'item', 'items')} · ${formatBytes(sum(all))}`;
  }

  // Asks once, naming what goes and where; resolves to whether the person confirmed.
  async confirmDelete() {
    const items = (await this.#session.bagItems()) || [];
    const count = this.#session.bag.size;
    await requestFiles(items.map((item) => item.uri));
    const {dialog, dialogText, dialogList} = this.#ui;
    const sources = [...new Set(items.map((item) => labelName(this.#session.sourceOf(item))))];
    const what =
        describeFiles(items) ?? `${plural(count, 'item', 'items')} (${formatBytes(sum(items))})`;
    dialogText.textContent = `${what} from ${listed(sources)} will be moved to the desktop ` +
        'trash ("Trash" in your file manager). You can restore them from there until the trash is emptied; the disk space comes ' +
        'back only then.';
    const names = items.slice(0, NAMED_IN_CONFIRMATION).map((item) => el('li', '', item.name));
    if (count > NAMED_IN_CONFIRMATION)
      names.push(el('li', 'muted', `and ${plural(count - NAMED_IN_CONFIRMATION, 'more', 'more')}`));
    dialogList.replaceChildren(...names);
    dialog.returnValue = '';
    dialog.showModal();
    return await new Promise((resolve) => {
      dialog.addEventListener(
          'close', () => resolve(dialog.returnValue === 'delete'), {once: true});
    });
  }

  // What a removal did, said where the items that stayed are.
  showOutcome({notice = '', error = ''}) {
    this.#ui.notice.textContent = notice;
    this.#ui.notice.hidden = !notice;
    this.#ui.error.textContent = error;
    this.#ui.error.hidden = !error;
  }

  // The item large: its picture at the size of the screen, or the video playing.
  open(item) {
    const {viewer, viewerStage, viewerName, viewerDetails, viewerTakeOut} = this.#ui;
    viewerName.textContent = item.name || 'Untitled';
    const parts = [labelName(this.#session.sourceOf(item)), formatDate(item.taken), formatBytes(totalBytes(item))];
    if (fileCount(item) > 1) parts.push(plural(fileCount(item), 'file', 'files'));
    if (item.type === 'video') parts.push(`video ${formatDuration(item.duration)}`);
    viewerDetails.textContent = parts.join(' · ');
    const host = el('div', 'viewer-media');
    const frame = el('div', 'frame');
    const image = el('img', 'photo');
    image.alt = item.name || 'Photo';
    frame.append(image);
    host.append(frame);
    // A tap on the picture plays and pauses, as on a card.
    host.addEventListener('click', (event) => {
      if (!event.target.closest('button, .player-track')) this.#viewerPlayer?.toggle();
    });
    viewerStage.replaceChildren(host);
    viewerTakeOut.onclick = () => {
      viewer.close();
      this.#session.takeOut(item.uri);
      this.#announce(`${item.name} taken out of the junk bag`);
    };
    viewer.showModal();
    const size = thumbnailSize(viewerStage.clientWidth || 640, viewerStage.clientHeight || 480);
    image.onload = () => host.classList.add('loaded');
    thumbnailUrl(item.uri, size, {urgent: true}).then((url) => {
      if (url)
        image.src = url;
      else
        showNoPreview(host, frame, item);
      if (item.type === 'video' && host.isConnected) {
        this.#viewerPlayer = new VideoPlayer(host, item);
        this.#viewerPlayer.start(url);
      }
    });
  }

  #cellSize(item) {
    return `${labelName(this.#session.sourceOf(item))} · ${formatBytes(totalBytes(item))}`;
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
    const small = window.innerWidth < SMALL_SCREEN || window.innerHeight < SMALL_SCREEN;
    const gap = small ? SMALL_GAP : GAP;
    const large = window.innerWidth >= LARGE_SCREEN.width && window.innerHeight >= LARGE_SCREEN.height;
    const minimum = small ? MIN_SMALL_CELL : large ? MIN_LARGE_CELL : MIN_CELL;
    const columns = Math.max(2, Math.floor((width + gap) / (minimum + gap)));
    const cell = Math.floor((width - gap * (columns - 1)) / columns);
    const compact = cell < COMPACT_CELL;
    if (compact !== this.#layout.compact) {
      for (const element of this.#cells.values()) element.classList.toggle('compact', compact);
    }
    this.#layout = {columns, cell, gap, compact};
    const rows = Math.ceil(this.#uris.length / columns);
    this.#ui.sizer.style.height = `${Math.max(0, rows * (cell + gap) - gap)}px`;
  }

  #visibleRange() {
    const {columns, cell, gap} = this.#layout;
    const row = cell + gap;
    const top = this.#ui.viewport.scrollTop;
    const height = this.#ui.viewport.clientHeight || 600;
    const first = Math.max(0, Math.floor(top / row) - SPARE_ROWS);
    const last = Math.ceil((top + height) / row) + SPARE_ROWS;
    return {start: first * columns, end: Math.min(this.#uris.length, last * columns)};
  }

  #drawVisible(reposition) {
    const {start, end} = this.#visibleRange();
    const wanted = new Set();
    let missing = false;
    for (let index = start; index < end; index += 1) {
      const item = this.#session.bagItem(this.#uris[index]);
      // Not known yet: drawn once its items are in.
      if (!item) {
        missing = true;
        continue;
      }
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
    if (missing) this.#askVisible(start, end);
  }

  // The items of the rows scrolled into view, asked for once per render.
  #askVisible(start, end) {
    const render = this.#render;
    const uris = this.#uris.slice(start, end + ASKED_AROUND).filter((uri) => !this.#asked.has(uri));
    if (uris.length === 0) return;
    for (const uri of uris) this.#asked.add(uri);
    this.#session.bagItemsOf(uris).then((items) => {
      if (render === this.#render && items?.length > 0) this.#drawVisible(false);
    });
  }

  #place(cell, index) {
    const {columns, cell: size, gap} = this.#layout;
    cell.dataset.index = String(index);
    cell.setAttribute('aria-posinset', String(index + 1));
    cell.setAttribute('aria-setsize', String(this.#uris.length));
    cell.style.width = cell.style.height = `${size}px`;
    cell.style.transform = `translate(${(index % columns) * (size + gap)}px, ${
        Math.floor(index / columns) * (size + gap)}px)`;
  }

  // The focused button has just gone with its cell; the neighbour that took its place gets
  // the focus, so a keyboard user can go on taking items out.
  #focusNear(index) {
    const next = this.#uris[Math.min(index, this.#uris.length - 1)];
    const target = next && this.#cells.get(next)?.querySelector('.take-out');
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
        el('span', 'cell-size', this.#cellSize(item)));
    const takeOut = button('take-out', 'Take out', () => {
      const index = Number(cell.dataset.index);
      this.#session.takeOut(item.uri);
      this.#announce(`${item.name} taken out of the junk bag`);
      this.#focusNear(index);
    });
    // Begins with the words on the button, which a person using voice control says.
    takeOut.setAttribute('aria-label', `Take out of the junk bag: ${item.name}`);
    takeOut.title = 'Take out of the junk bag';
    const open = button('cell-open', '', () => this.open(item));
    open.setAttribute('aria-label', `Open ${item.name}`);
    cell.classList.toggle('compact', Boolean(this.#layout.compact));
    cell.append(image, open, caption, takeOut);
    if (item.type === 'video') cell.append(el('span', 'cell-video glyph glyph-play'));
    if (item.favorite) {
      // A favourite that went in the bag (asked, or by the review) is there on purpose; the
      // mark says so before it goes.
      const star = el('span', 'cell-favorite glyph glyph-star');
      star.setAttribute('role', 'img');
      star.setAttribute('aria-label', 'Favourite');
      star.title = 'Favourite';
      caption.querySelector('.cell-name').prepend(star);
      open.setAttribute('aria-label', `Open ${item.name} (a favourite)`);
    }
    const size = thumbnailSize(this.#layout.cell, this.#layout.cell);
    thumbnailUrl(item.uri, size, {isWanted: () => cell.isConnected}).then((url) => {
      if (!url) {
        showNoPreview(cell, cell, item);
        return;
      }
      image.onload = () => cell.classList.add('loaded');
      image.src = url;
    });
    return cell;
  }
}

function sum(items) {
  return items.reduce((total, item) => total + totalBytes(item), 0);
}

// "3 items, 7 files, 84 MB" over every file of `items`, once they are all known; null until
// then, and from a program that cannot tell.
function describeFiles(items) {
  if (!filesAvailable() || !allKnown(items.map((item) => item.uri))) return null;
  const files = items.reduce((total, item) => total + fileCount(item), 0);
  return `${plural(items.length, 'item', 'items')}, ${plural(files, 'file', 'files')}, ` +
      formatBytes(sum(items));
}


// "Camera", "Camera and WhatsApp", "Camera, WhatsApp and Telegram".
function listed(names) {
  if (names.length <= 1) return names[0] || '';
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}
