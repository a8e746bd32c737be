// Which sources to sort and which kinds (photos, videos). Saved as soon as a box changes.
import {el} from './dom.js';
import {formatCount, labelName, plural} from './format.js';

export class SettingsView {
  #session;
  #ui;
  #announce;

  // ui: {labels (a container for the source boxes), videos, photos (checkboxes)}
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
  }

  render() {
    const session = this.#session;
    this.#ui.videos.checked = session.settings.videos;
    this.#ui.photos.checked = session.settings.photos;
    const {bySource} = session.counts();
    const boxes = session.labels().map(
        ({label, count}) => this.#labelBox(label, count, bySource.get(label) || 0));
    this.#ui.labels.replaceChildren(...boxes);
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
    row.append(
        box, el('span', 'check-label', labelName(label)),
        el('span', 'check-count',
           count === 0 ? 'none' : `${plural(count, 'item', 'items')}, ${formatCount(left)} left`));
    return row;
  }
}
