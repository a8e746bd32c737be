// Which sources to sort and which kinds (photos, videos), in which order, and the largest
// items to act on first. Saved as soon as a box changes.
import {totalBytes} from './asset_files.js';
import {button, el} from './dom.js';
import {askJunkFavourite} from './favourite_dialog.js';
import {formatBytes, formatCount, labelName, plural} from './format.js';
import {ORDERS} from './session.js';

// The largest items still to sort, listed to be junked or kept from here.
const LARGEST = 20;

export class SettingsView {
  #session;
  #ui;
  #announce;
  #largestAsked = 0;  // so that only the latest answer for the list is shown

  // ui: {labels (a container for the source boxes), videos, photos (checkboxes), order (a
  //      select), largest (a list), largestEmpty}
  constructor(session, ui, announce) {
    this.#session = session;
    this.#ui = ui;
    this.#announce = announce;
    ui.videos.addEventListener('change', () => {
      session.saveSettings({videos: ui.videos.checked});
      announce(ui.videos.checked ? 'Videos are shown' : 'Videos are hidden');
    });
    ui.photos.addEventListener('change', () => {
      session.saveSettings({photos: ui.photos.checked});
      announce(ui.photos.checked ? 'Photos are shown' : 'Photos are hidden');
    });
    ui.order.replaceChildren(...ORDERS.map(({order, name}) => {
      const option = el('option', '', name);
      option.value = order;
      return option;
    }));
    ui.order.addEventListener('change', () => {
      session.saveSettings({order: ui.order.value});
      announce(`Sorting ${ui.order.selectedOptions[0]?.textContent.toLowerCase() || ''}`);
    });
    // The counts and the list follow every change.
    session.onChange(() => {
      if (!ui.labels.closest('[hidden]')) this.render();
    });
  }

  render() {
    const session = this.#session;
    this.#ui.videos.checked = session.settings.videos;
    this.#ui.photos.checked = session.settings.photos;
    this.#ui.order.value = session.settings.order;
    const {bySource} = session.counts();
    // A known source the library has nothing from is no choice to make, unless it was left out.
    const boxes = session.labels()
                      .filter(({label, count}) => count > 0 || !session.sourceShown(label))
                      .map(({label, count}) => this.#labelBox(label, count, bySource.get(label) || 0));
    const focused = document.activeElement?.closest?.('[data-source]')?.dataset.source;
    this.#ui.labels.replaceChildren(...boxes);
    if (focused !== undefined)
      boxes.find((row) => row.dataset.source === focused)?.querySelector('input').focus();
    this.#renderLargest();
  }

  async #renderLargest() {
    const session = this.#session;
    const asked = ++this.#largestAsked;
    const items = await session.largest(LARGEST);
    if (asked !== this.#largestAsked) return;
    this.#ui.largestEmpty.hidden = items.length > 0;
    const focusedUri = document.activeElement?.closest?.('.largest-item')?.dataset.uri;
    const rows = items.map((item) => {
      const row = el('li', 'largest-item');
      row.dataset.uri = item.uri;
      const name = el('span', 'largest-name', item.name || 'Untitled');
      if (item.favorite) name.prepend(el('span', 'meta-star glyph glyph-star'));
      const junk = button('largest-junk', 'Junk', () => this.#sort(item, 'junk'));
      junk.setAttribute('aria-label', `Put ${item.name} in the junk bag`);
      const keep = button('largest-keep', 'Keep', () => this.#sort(item, 'keep'));
      keep.setAttribute('aria-label', `Keep ${item.name}`);
      row.append(
          name, el('span', 'largest-size', formatBytes(totalBytes(item))),
          el('span', 'largest-source muted', labelName(session.sourceOf(item))), junk, keep);
      return row;
    });
    this.#ui.largest.replaceChildren(...rows);
    if (focusedUri) (this.#ui.largest.querySelector('.largest-item button'))?.focus();
  }

  async #sort(item, action) {
    // A favourite goes in the bag only once the person says so.
    if (action === 'junk' && item.favorite && !(await askJunkFavourite(item.name))) {
      this.#announce(`${item.name} stays`);
      return;
    }
    if (!this.#session.sortItem(item, action)) return;
    // Gone from the list at once; the list asked again fills its place.
    this.#ui.largest.querySelector(`.largest-item[data-uri="${CSS.escape(item.uri)}"]`)?.remove();
    this.#announce(action === 'junk' ? `${item.name} put in the junk bag` : `${item.name} kept`);
  }

  // `count`: the source's items; `left`: those of the kinds shown still to sort, as the sorting
  // screen counts them.
  #labelBox(label, count, left) {
    const session = this.#session;
    const row = el('label', 'check');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = !session.settings.excludedLabels.includes(label);
    box.addEventListener('change', () => {
      const excluded = new Set(session.settings.excludedLabels);
      if (box.checked)
        excluded.delete(label);
      else
        excluded.add(label);
      session.saveSettings({excludedLabels: [...excluded]});
      this.#announce(`${labelName(label)} ${box.checked ? 'included' : 'left out'}`);
    });
    row.dataset.source = label;
    row.append(
        box, el('span', 'check-label', labelName(label)),
        el('span', 'check-count',
           count === 0 ? 'none' : `${plural(count, 'item', 'items')}, ${formatCount(left)} left`));
    return row;
  }
}
