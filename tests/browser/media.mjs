// Libraries of a chosen shape for the browser tests: files made with ffmpeg in named folders,
// with their dates set a day apart in the order given (so the app shows them in that order).
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import {FIRST_DAY} from './support.mjs';

// Each entry: {file: 'Folder/NAME.ext', source: a lavfi source, video?: true, codec?: [args]}.
export function writeFiles(library, entries) {
  entries.forEach((entry, day) => {
    const file = path.join(library, entry.file);
    fs.mkdirSync(path.dirname(file), {recursive: true});
    const output = entry.video ?
        [...(entry.codec || ['-c:v', 'libx264']), '-pix_fmt', 'yuv420p', file] :
        ['-frames:v', '1', ...(file.endsWith('.png') ? [] : ['-q:v', '2']), file];
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', entry.source, ...output]);
    const when = FIRST_DAY + day * 86400;
    fs.utimesSync(file, when, when);
  });
}

// A port nobody listens on now, for a test that restarts the program where the page expects it.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The names of the items the plugin has, by URI.
export function namesOf(items, uris) {
  const byUri = new Map(items.map((item) => [item.uri, item.name]));
  return uris.map((uri) => byUri.get(uri)).sort();
}
