// Access to the photo library, as the app shows it. The questions themselves (may DedoDurur
// see the photos? which albums?) are answered in DedoDurur's own window, the consent page,
// which this page can open but never read or drive; so while one is open this page says where
// to answer, and it reads the access again whenever it comes back into view.
import {byId} from './dom.js';
import {call} from './native.js';

const isOpen = (state) => state === 'granted' || state === 'limited';

async function checkAccess() {
  return (await call('checkAccess', {}, {state: 'denied'})).state;
}

// The access screen (#screen-access) and the limited-access banner.
export class AccessView {
  // `showScreen(name)` shows one of the page's screens.
  constructor(showScreen) {
    this.showScreen = showScreen;
    this.state = '';        // the access the library was loaded with
    this.loaded = false;
    this.asking = false;    // a question is open in the DedoDurur window
    this.shown = null;      // {state, resolve} while the access screen waits
    const again = () => {
      if (document.visibilityState === 'visible') this.lookAgain();
    };
    window.addEventListener('focus', again);
    document.addEventListener('visibilitychange', again);
    byId('access-reopen').addEventListener('click', () => call('openAppSettings'));
    byId('limited-reopen').addEventListener('click', () => call('openAppSettings'));
    byId('limited-change').addEventListener('click', () => this.changeAlbums());
  }

  // Resolves with "granted" or "limited" once the library may be read; until then shows
  // why not and how to change it.
  async ensure() {
    let state = await checkAccess();
    while (!isOpen(state)) state = await this.explain(state);
    this.state = state;
    byId('limited-banner').hidden = state !== 'limited';
    document.body.dataset.access = state;
    return state;
  }

  // From now on a change made in the settings window shows as soon as this page is looked at
  // again: losing access shows the access screen, any other change loads the library anew.
  watch() {
    this.loaded = true;
  }

  async lookAgain() {
    if (this.asking) return;
    const state = await checkAccess();
    if (this.shown) {
      if (state !== this.shown.state) this.shown.resolve(state);
      return;
    }
    if (!this.loaded || state === this.state) return;
    if (!isOpen(state)) {
      byId('tabs').hidden = true;
      await this.ensure();
    }
    location.reload();
  }

  // Shows the access screen for `state`; resolves with the next state to look at.
  explain(state) {
    const prompt = state === 'prompt';
    byId('access-title').textContent =
        prompt ? 'Let DedoDurur see your photos' : 'DedoDurur cannot see your photos';
    byId('access-text').textContent = prompt ?
        'To sort your photos and videos, DedoDurur needs to read your photo folder. ' +
            'Nothing leaves this computer.' :
        'Access to your photos is turned off. You can turn it on in DedoDurur\u2019s access ' +
            'settings.';
    const primary = byId('access-primary');
    const secondary = byId('access-secondary');
    const note = byId('access-note');
    primary.textContent = prompt ? 'Allow access' : 'Open access settings';
    primary.disabled = false;
    secondary.textContent = 'Check again';
    secondary.hidden = prompt;
    note.hidden = true;
    byId('access-wait').hidden = true;
    document.body.dataset.access = state;
    this.showScreen('access');
    byId('access-title').focus();
    return new Promise((resolve) => {
      this.shown = {
        state,
        resolve: (next) => {
          this.shown = null;
          primary.onclick = secondary.onclick = null;
          resolve(next);
        },
      };
      const shown = this.shown;
      primary.onclick = async () => {
        if (!prompt) {
          await call('openAppSettings');
          note.textContent = 'Change the access in the DedoDurur window that just opened, then ' +
              'come back here. If it says access is restricted, only an administrator of this ' +
              'computer can change it.';
          note.hidden = false;
          return;
        }
        primary.disabled = true;
        byId('access-wait').hidden = false;
        this.asking = true;
        const next = (await call('requestAccess', {}, {state: 'denied'})).state;
        this.asking = false;
        shown.resolve(next);
      };
      secondary.onclick = async () => {
        const next = await checkAccess();
        if (next !== state) shown.resolve(next);
      };
    });
  }

  // Limited access: the album picker, answered in the DedoDurur window; the library is read
  // again with the albums chosen then.
  async changeAlbums() {
    if (this.asking) return;
    this.asking = true;
    byId('limited-wait').hidden = false;
    byId('limited-change').disabled = true;
    await call('requestAccess', {}, {state: 'limited'});
    this.asking = false;
    location.reload();
  }
}
