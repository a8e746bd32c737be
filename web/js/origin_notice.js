// Where the program answers now, told across ports. The browser keeps storage per origin, and
// a run that could not take the last run's port again (another program listens there now)
// serves another origin: a tab still open at the old one holds changes that no page of the new
// one can read. Cookies are kept per host, not per port, so a page the program answered
// leaves its origin in one, and an old tab that reads another origin there knows it moved.
// The cookie holds the origin alone (never a token: every listener on the host receives it).
import {plural} from './format.js';

const COOKIE = 'dedodurur.origin';
const LOOPBACK_ORIGIN = /^http:\/\/(127\.0\.0\.1|\[::1\]):[0-9]{1,5}$/;

// Once this page's calls are answered: it is the program's, at this origin.
export function announceOrigin() {
  document.cookie =
      `${COOKIE}=${encodeURIComponent(location.origin)}; path=/; max-age=31536000; SameSite=Strict`;
}

// The other origin the program answered at since, or '' when it is still this one (or nothing,
// or something that is not a loopback origin, is there: any listener on the host may write it).
export function movedTo(cookies = document.cookie, here = location.origin) {
  for (const entry of cookies.split(';')) {
    const [name, ...rest] = entry.trim().split('=');
    if (name !== COOKIE) continue;
    let value = '';
    try {
      value = decodeURIComponent(rest.join('='));
    } catch {
      return '';
    }
    return LOOPBACK_ORIGIN.test(value) && value !== here ? value : '';
  }
  return '';
}

// The waiting writes in words, each change named by its photos: "the junk bag as it stood here
// (a.jpg and b.jpg); 2 swipes". `nameOf(uri)` gives a photo's name.
export function describeWaiting(ops, nameOf) {
  let bag = null;
  const kept = [];
  const unkept = [];
  let swipes = 0;
  let settings = false;
  for (const {method, options} of ops) {
    if (method === 'setBag') bag = options.keys || [];
    if (method === 'updateKept') {
      kept.push(...(options.add || []));
      unkept.push(...(options.remove || []));
    }
    if (method === 'addStats') swipes += Number(options.swipes) || 0;
    if (method === 'setSettings') settings = true;
  }
  const names = (uris) => {
    const list = uris.map((uri) => nameOf(uri) || uri);
    if (list.length <= 1) return list.join('');
    return `${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`;
  };
  const parts = [];
  if (bag) {
    parts.push(
        bag.length === 0 ? 'the junk bag emptied' :
                           `the junk bag as it stood here (${names(bag)})`);
  }
  if (kept.length > 0) parts.push(`kept: ${names(kept)}`);
  if (unkept.length > 0) parts.push(`no longer kept: ${names(unkept)}`);
  if (swipes > 0) parts.push(`${plural(swipes, 'swipe', 'swipes')} in the statistics`);
  if (settings) parts.push('the settings');
  return parts.join('; ');
}
