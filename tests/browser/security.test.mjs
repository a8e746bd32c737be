// What a page on another port of this machine can get from the app opened in the same browser:
// no credential when the browser visits it, and no rendering of the app inside its frames.
import assert from 'node:assert/strict';
import http from 'node:http';
import {before, describe, test} from 'node:test';

import {openApp, ready, useBrowser, useProgramOn, writeLibrary} from './support.mjs';

// A local server of someone else's: it notes every request's head, and serves `body`.
async function otherListener(body) {
  const heads = [];
  const server = http.createServer((request, response) => {
    heads.push({url: request.url, headers: request.headers});
    response.writeHead(200, {'Content-Type': 'text/html'});
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    heads,
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe('against other local pages', {timeout: 120_000}, () => {
  const browser = useBrowser();
  const program = useProgramOn(browser, {write: writeLibrary, open: false});
  let app;
  let token;

  before(() => {
    ({app} = program);
    token = new URL(app.url).hash.replace('#token=', '');
    assert.match(token, /^[0-9a-f]{64}$/);
  });

  test('the app keeps its token to itself', async () => {
    const page = await openApp(browser(), app.url);
    await ready(page);
    assert.equal(new URL(page.url()).hash, '', 'the token is left in the address bar');
    assert.equal(await page.evaluate(() => document.cookie), '');
    await page.reload();
    await ready(page);

    const other = await otherListener('<!doctype html><p>other</p>');
    try {
      // The same browser visits another local server, as a link or a typed address would.
      const visit = await page.context().newPage();
      await visit.goto(`${other.origin}/visited`);
      await visit.close();
      assert.ok(other.heads.length > 0);
      for (const head of other.heads) {
        assert.equal(head.headers.cookie, undefined, `a cookie went to ${head.url}`);
        assert.ok(!JSON.stringify(head).includes(token), `the token went to ${head.url}`);
      }
    } finally {
      await other.close();
      await page.context().close();
    }
  });

  test('a page on another port cannot frame the app', async () => {
    const frame = await otherListener(
        `<!doctype html><iframe id="app" src="${app.url}" width="800" height="600"></iframe>`);
    const context = await browser().newContext();
    const page = await context.newPage();
    try {
      await page.goto(`${frame.origin}/decoy`);
      await page.locator('#app').waitFor();
      await page.waitForLoadState('load');
      const child = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(child, 'no frame');
      // A refused frame shows the browser's error page, not the app.
      const appRendered = await child.locator('body[data-screen]').count().catch(() => 0);
      assert.equal(appRendered, 0, `the app rendered inside another page (${child.url()})`);
    } finally {
      await context.close();
      await frame.close();
    }
  });
});
