// The one question asked before a favourite goes in the junk bag, from whichever screen it is
// junked on.
import {el} from './dom.js';

// Resolves true when the person says to put `name` in the bag anyway, false otherwise (Cancel,
// Escape). Cancel has the focus, so that a key pressed in haste keeps the favourite.
export async function askJunkFavourite(name) {
  const dialog = el('dialog', 'dialog favorite-dialog');
  dialog.setAttribute('aria-label', 'Junk a favourite?');
  const form = el('form');
  form.method = 'dialog';
  const row = el('div', 'row end');
  const cancel = el('button', '', 'Cancel');
  cancel.value = 'cancel';
  const junk = el('button', 'danger', 'Put in the bag');
  junk.value = 'junk';
  row.append(cancel, junk);
  form.append(el('p', '', `${name || 'This item'} is a favourite — put it in the bag anyway?`),
              row);
  dialog.append(form);
  document.body.append(dialog);
  dialog.showModal();
  cancel.focus();
  const answer = await new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue), {once: true});
  });
  dialog.remove();
  return answer === 'junk';
}
