// The consent sheet: the question DedoDurur is waiting on (may it see the photos? which
// albums?), or, when none is open, the access settings. It is served on a listener of its own
// and talks only to it, with the token from its address's fragment.
const TOKEN_KEY = 'dedodurur-consent-token';

function takeToken() {
  const match = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (match) {
    sessionStorage.setItem(TOKEN_KEY, match[1]);
    // Out of the address bar, the history and anything copied from them.
    history.replaceState(null, '', location.pathname);
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

const token = takeToken();
const byId = (id) => document.getElementById(id);
// The state on screen: a later read that changes neither the question nor the level leaves
// the person's unsaved ticks alone.
let shown = null;

async function api(path, body) {
  const response = await fetch(path, {
    method: body ? 'POST' : 'GET',
    headers: {
      'Authorization': `Bearer ${token}`,
      ...(body ? {'Content-Type': 'application/json'} : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
    cache: 'no-store',
  });
  if (!response.ok) {
    const error = new Error(`HTTP ${response.status}`);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

function button(id, text, onClick, kind = '') {
  const element = document.createElement('button');
  element.type = 'button';
  element.id = id;
  element.textContent = text;
  if (kind) element.className = kind;
  element.addEventListener('click', onClick);
  return element;
}

function setActions(...buttons) {
  byId('actions').replaceChildren(...buttons);
}

function renderAlbums(albums, {enabled = true} = {}) {
  const list = byId('album-list');
  list.replaceChildren(...albums.map((album) => {
    const item = document.createElement('li');
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.name = 'album';
    box.value = album.title;
    box.checked = album.selected;
    const title = document.createElement('span');
    title.textContent = album.title;
    const count = document.createElement('span');
    count.className = 'count';
    count.textContent = String(album.count);
    count.setAttribute('aria-label', `${album.count} ${album.count === 1 ? 'item' : 'items'}`);
    label.append(box, title, count);
    item.append(label);
    return item;
  }));
  byId('no-albums').hidden = albums.length > 0;
  byId('albums').hidden = false;
  byId('albums').disabled = !enabled;
}

function tickedAlbums() {
  return [...document.querySelectorAll('input[name="album"]:checked')].map((box) => box.value);
}

function show(mode, title, lead) {
  document.body.dataset.mode = mode;
  byId('title').textContent = title;
  byId('lead').textContent = lead;
  byId('levels').hidden = true;
  byId('albums').hidden = true;
  byId('result').textContent = '';
}

async function send(answer, thanks) {
  for (const element of document.querySelectorAll('button, input')) element.disabled = true;
  try {
    const state = await api('/answer', answer);
    if (thanks) {
      shown = state;
      show('done', 'Thank you', thanks);
      setActions();
      // Only a window a script opened may close itself; otherwise this text stays.
      window.close();
    } else {
      render(state, {force: true});
      byId('result').textContent = 'Saved.';
    }
  } catch (error) {
    render(shown, {force: true});
    byId('result').textContent = error.status === 409 ?
        'This cannot be changed now.' :
        'DedoDurur did not take the answer. Is it still running?';
  }
}

const BACK = 'You can close this window and go back to DedoDurur.';

function renderPrompt(state) {
  show('prompt', 'Allow DedoDurur to see your photos?',
       `DedoDurur wants to read and change the photos and videos in ${state.folder}, to sort ` +
           'them and move the ones you throw away to the trash. Nothing leaves this computer.');
  setActions(
      button('allow-all', 'Allow access to all photos',
             () => send({access: 'granted'}, `DedoDurur now sees all your photos. ${BACK}`),
             'primary'),
      button('choose-albums', 'Choose albums…', () => renderPromptAlbums(state)),
      button('deny', 'Don\u2019t allow',
             () => send({access: 'denied'}, `DedoDurur will not see your photos. ${BACK}`),
             'danger'));
  byId('allow-all').focus();
}

function renderPromptAlbums(state) {
  show('prompt-albums', 'Which albums may DedoDurur see?',
       'Tick the albums to sort. You can change them later in DedoDurur\u2019s settings.');
  renderAlbums(state.albums);
  setActions(
      button(
          'allow-selected', 'Allow selected albums',
          () => send(
              {access: 'limited', albums: tickedAlbums()},
              `DedoDurur now sees the albums you chose. ${BACK}`),
          'primary'),
      button('back', 'Back', () => renderPrompt(state)));
}

function renderPicker(state) {
  show('picker', 'Choose the albums DedoDurur may see',
       `DedoDurur sees only some albums of ${state.folder}. Tick the ones it may sort.`);
  renderAlbums(state.albums);
  setActions(
      button(
          'done', 'Done',
          () => send({access: 'limited', albums: tickedAlbums()}, `The albums are saved. ${BACK}`),
          'primary'),
      button('cancel', 'Cancel',
             () => send({access: 'limited'}, `Nothing was changed. ${BACK}`)));
}

function renderSettings(state) {
  if (state.status === 'restricted') {
    show('restricted', 'Access is restricted',
         `Access to the photos in ${state.folder} is restricted on this computer. It cannot ` +
             'be changed here.');
    setActions();
    return;
  }
  show('settings', 'DedoDurur\u2019s access to your photos',
       `What DedoDurur may see of the photos in ${state.folder}.`);
  byId('levels').hidden = false;
  const level = state.status === 'prompt' ? '' : state.status;
  for (const radio of document.querySelectorAll('input[name="level"]')) {
    radio.disabled = false;
    radio.checked = radio.value === level;
    radio.onchange = () => {
      byId('albums').disabled = radio.value !== 'limited';
    };
  }
  renderAlbums(state.albums, {enabled: level === 'limited'});
  setActions(button('save', 'Save', () => {
    const chosen = document.querySelector('input[name="level"]:checked')?.value;
    if (!chosen) {
      byId('result').textContent = 'Choose what DedoDurur may see.';
      return;
    }
    send(chosen === 'limited' ? {access: 'limited', albums: tickedAlbums()} : {access: chosen});
  }, 'primary'));
}

function render(state, {force = false} = {}) {
  if (!state) return;
  if (!force && shown && shown.pending === state.pending && shown.status === state.status &&
      document.body.dataset.mode !== 'loading')
    return;
  shown = state;
  if (state.pending === 'prompt') {
    renderPrompt(state);
  } else if (state.pending === 'picker') {
    renderPicker(state);
  } else {
    renderSettings(state);
  }
}

async function refresh() {
  if (!token) {
    show('error', 'Open the address DedoDurur printed',
         'This page works only from the address DedoDurur printed when it asked for access.');
    setActions();
    return;
  }
  try {
    render(await api('/state'));
  } catch (error) {
    show('error', 'DedoDurur is not answering',
         error.status === 401 ? 'This address is from an earlier run of DedoDurur. Open the one ' +
                 'it printed this time.' :
                                'Is the program still running? Start it again and open the ' +
                 'address it prints.');
    setActions();
  }
}

// A question may open while this window waits in the background.
window.addEventListener('focus', refresh);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') refresh();
});
refresh();
