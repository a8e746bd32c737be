// The program as a system installs it: `cmake --install` into a temporary DESTDIR, then the
// installed program, run from there rather than from /usr, serves a demo library and its own
// installed web app over HTTP. The menu entry and the AppStream metadata pass their validators.
// Plain Node.js (no npm packages), so that it runs wherever the program builds.
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

const BUILD = process.env.DEDODURUR_BUILD;
const DEMO = process.env.DEDODURUR_DEMO_GENERATOR;
assert.ok(BUILD && DEMO, 'DEDODURUR_BUILD and DEDODURUR_DEMO_GENERATOR name the build');

const APP_ID = 'org.dedodurur.DedoDurur';
// A mark in the installed index.html, to tell the installed web app from the source tree's.
const MARK = '<!-- the installed copy -->';

function has(command) {
  try {
    execFileSync('sh', ['-c', `command -v ${command}`], {stdio: 'ignore'});
    return true;
  } catch {
    return false;
  }
}

// The program prints its first line once it listens, after writing its ready file.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`the program exited with ${code}`)));
  });
}

describe('the installed program', {timeout: 240_000}, () => {
  let root;
  let usr;

  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'dedodurur-install-'));
    const stage = path.join(root, 'stage');
    execFileSync('cmake', ['--install', BUILD, '--prefix', '/usr'],
                 {env: {...process.env, DESTDIR: stage}, stdio: ['ignore', 'ignore', 'inherit']});
    // Unpacked somewhere else than where it was installed, as a tree copied or moved is.
    usr = path.join(root, 'elsewhere');
    fs.renameSync(path.join(stage, 'usr'), usr);
    fs.appendFileSync(path.join(usr, 'share/dedodurur/web/index.html'), MARK);
  });

  after(() => {
    if (root) fs.rmSync(root, {recursive: true, force: true});
  });

  test('holds the program, its web app, menu entry, icons, manual page and documents', () => {
    const expected = [
      'bin/dedodurur',
      'share/dedodurur/web/index.html',
      'share/dedodurur/web/bridge.js',
      'share/dedodurur/web/consent/index.html',
      `share/applications/${APP_ID}.desktop`,
      `share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
      `share/icons/hicolor/256x256/apps/${APP_ID}.png`,
      `share/metainfo/${APP_ID}.metainfo.xml`,
      'share/man/man1/dedodurur.1.gz',
      'share/doc/dedodurur/copyright',
      'share/doc/dedodurur/README.md',
      'share/doc/dedodurur/protocol.md',
    ];
    for (const file of expected) assert.ok(fs.existsSync(path.join(usr, file)), file);
    assert.ok(!fs.existsSync(path.join(usr, 'bin/make-demo-library')), 'the demo generator');
    const png = fs.readFileSync(path.join(usr, `share/icons/hicolor/256x256/apps/${APP_ID}.png`));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [256, 256], 'the icon size');
    assert.match(execFileSync(path.join(usr, 'bin/dedodurur'), ['--version'], {encoding: 'utf8'}),
                 /^dedodurur \d+\.\d+\.\d+\n$/);
  });

  test('the menu entry and the AppStream metadata are valid', (t) => {
    if (!has('desktop-file-validate') || !has('appstreamcli'))
      return t.skip('needs desktop-file-utils and appstream');
    execFileSync('desktop-file-validate', [path.join(usr, `share/applications/${APP_ID}.desktop`)],
                 {stdio: 'inherit'});
    execFileSync('appstreamcli',
                 ['validate', '--no-net', path.join(usr, `share/metainfo/${APP_ID}.metainfo.xml`)],
                 {stdio: 'inherit'});
  });

  test('the manual page lists every option of the README', () => {
    const page = execFileSync('gzip', ['-dc', path.join(usr, 'share/man/man1/dedodurur.1.gz')],
                              {encoding: 'utf8'});
    const readme = fs.readFileSync(path.join(usr, 'share/doc/dedodurur/README.md'), 'utf8');
    const options = [...readme.matchAll(/^\| `(--[a-z-]+)/gm)].map((m) => m[1]);
    assert.ok(options.length >= 8, `${options.length} options in the README's table`);
    for (const option of options) assert.ok(page.includes(option.replaceAll('-', '\\-')), option);
  });

  test('serves a demo library and its own web app from where it was unpacked', async () => {
    const library = path.join(root, 'library');
    // In a sanitizer build the generator's HEIC encoder keeps a block for the process.
    const suppressions = new URL('../lsan.supp', import.meta.url).pathname;
    execFileSync(DEMO, [library], {
      stdio: 'ignore',
      env: {...process.env, LSAN_OPTIONS: `suppressions=${suppressions}`},
    });
    const readyFile = path.join(root, 'ready.json');
    const environment = {...process.env, HOME: root};
    for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME'])
      environment[name] = path.join(root, name);
    const child = spawn(
        path.join(usr, 'bin/dedodurur'),
        ['--library', library, '--container', path.join(root, 'container'), '--access', 'granted',
         '--port', '0', '--ready-file', readyFile, '--no-browser'],
        {env: environment, stdio: ['ignore', 'pipe', 'pipe']});
    const listening = firstLine(child);
    // The demo holds damaged files on purpose; what the program says of them is shown only
    // when the test fails.
    let standardError = '';
    child.stderr.on('data', (chunk) => {
      standardError += chunk;
    });
    try {
      assert.match(await listening, /^DedoDurur is at http:/);
      const ready = JSON.parse(fs.readFileSync(readyFile, 'utf8'));
      const origin = new URL(ready.url).origin;
      const page = await (await fetch(`${origin}/`)).text();
      assert.ok(page.includes(MARK), 'the page is the installed web app');
      const consent = await fetch(`${new URL(ready.consentUrl).origin}/`);
      assert.equal(consent.status, 200, 'the consent page is served');
      const answer = await fetch(`${origin}/bridge/DedoDurur/scan`, {
        method: 'POST',
        headers: {'Authorization': `Bearer ${ready.token}`, 'Content-Type': 'application/json'},
        body: '{}',
      });
      assert.equal(answer.status, 200);
      const {data} = await answer.json();
      assert.ok(data.items.length > 5, `${data.items.length} items`);
    } catch (error) {
      process.stderr.write(standardError);
      throw error;
    } finally {
      const exited = new Promise((resolve) => child.on('exit', resolve));
      child.kill('SIGTERM');
      assert.equal(await exited, 0, 'a SIGTERM ends the program with 0');
    }
  });
});
