// IPTV widgets in Chromium: a failing stream retries with a 2 s pause as
// often as its retry setting allows, then shows its fallback picture or the
// "Stream unavailable" panel. RTSP fails at once.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { setTimeout: sleep } = require('node:timers/promises');
const { launch, workDir, renderLayout, fileUrl, widget } = require('../lib/browser.js');

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

let browser;
let server;
let base;
const hits = new Map();
before(async () => {
  browser = await launch();
  server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    hits.set(p, (hits.get(p) || 0) + 1);
    if (p === '/fb.png') {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(PNG);
      return;
    }
    res.writeHead(404);
    res.end('no stream here');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  await browser?.close();
  server?.close();
});

async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function panel(page, seq) {
  return page.$eval(`#iptv-fb-${seq}`, (fb) => ({
    display: getComputedStyle(fb).display,
    text: fb.textContent,
    img: fb.querySelector('img') ? fb.querySelector('img').src : null,
    video: getComputedStyle(document.getElementById(fb.id.replace('-fb', ''))).display,
  }));
}

test('a failing stream falls back only after its retries', async () => {
  const dir = workDir('iptv');
  const html = await renderLayout(dir, 'iptv', { canvasWidth: 1200, canvasHeight: 400, pages: [{ orderIndex: 0, durationSec: 60, widgets: [
    widget('IPTV', { url: `${base}/a/stream.mp4`, retry: 2, fallback: `${base}/fb.png` }, { zIndex: 0 }),
    widget('iptv', { stream_url: `${base}/b/stream.mp4`, retry: -1 }, { x: 400, zIndex: 1 }),
    widget('IPTV', { url: 'rtsp://camera.local/live', fallback: `${base}/fb.png` }, { x: 800, zIndex: 2 }),
  ] }] });
  const context = await browser.newContext({ viewport: { width: 1200, height: 400 } });
  const page = await context.newPage();
  // Well before the pause point: the clock can only move forward.
  await page.clock.install({ time: new Date('2023-12-31T23:50:00Z') });
  await page.clock.pauseAt(new Date('2024-01-01T00:00:01Z'));
  await page.goto(fileUrl(html));
  assert.equal(await page.evaluate(() => typeof window.Hls), 'function', 'hls.min.js beside the page is loaded');

  // RTSP never plays in a browser: the fallback picture shows at once.
  assert.deepEqual(await panel(page, 2), { display: 'flex', text: '', img: `${base}/fb.png`, video: 'none' });

  // retry -1 counts as 0: the first error fails, and there is no picture.
  await waitFor('second widget to fail', async () => (await panel(page, 1)).display === 'flex');
  assert.deepEqual(await panel(page, 1), { display: 'flex', text: 'Stream unavailable', img: null, video: 'none' });

  // retry 2: two more tries, each 2 s after an error, then the fallback.
  await waitFor('first attempt', () => hits.get('/a/stream.mp4') >= 1);
  for (let attempt = 2; attempt <= 3; attempt++) {
    // The retry's timer is set when the page handles the failed load; page
    // time may only move on after that, however long a busy machine takes.
    await waitFor(`error of attempt ${attempt - 1}`, () => page.$eval('#iptv-0', (v) => v.error !== null));
    await sleep(100);
    assert.equal((await panel(page, 0)).display, 'none', `still trying before attempt ${attempt}`);
    await page.clock.runFor(1900);
    await sleep(200);
    assert.equal(hits.get('/a/stream.mp4'), attempt - 1, 'no retry before 2 s');
    await page.clock.runFor(100);
    await waitFor(`attempt ${attempt}`, () => hits.get('/a/stream.mp4') >= attempt);
  }
  await waitFor('fallback picture', async () => (await panel(page, 0)).display === 'flex');
  assert.deepEqual(await panel(page, 0), { display: 'flex', text: '', img: `${base}/fb.png`, video: 'none' });
  await page.clock.runFor(10000);
  await sleep(300);
  assert.equal(hits.get('/a/stream.mp4'), 3, 'no tries after the retries are used up');
  await context.close();
});

test('an HLS stream that cannot load falls back, played natively or through the library', async () => {
  const dir = workDir('iptv-hls');
  for (const mode of ['native', 'library']) {
    const manifest = `/${mode}/index.M3U8`;
    const html = await renderLayout(dir, mode, { canvasWidth: 400, canvasHeight: 200, pages: [{ orderIndex: 0, durationSec: 60,
      widgets: [widget('IPTV', { url: `${base}${manifest}?token=1`, retry: 1, fallback: `${base}/fb.png` })] }] });
    const context = await browser.newContext();
    const page = await context.newPage();
    if (mode === 'library') {
      // A browser without native HLS: the page must use hls.min.js.
      await page.addInitScript(() => {
        const orig = HTMLMediaElement.prototype.canPlayType;
        HTMLMediaElement.prototype.canPlayType = function (t) { return /mpegurl/i.test(t) ? '' : orig.call(this, t); };
      });
    }
    await page.goto(fileUrl(html));
    await waitFor(`${mode}: manifest request`, () => hits.get(manifest) >= 1);
    await waitFor(`${mode}: fallback after the retry`, async () => (await panel(page, 0)).display === 'flex', 60000);
    assert.deepEqual(await panel(page, 0), { display: 'flex', text: '', img: `${base}/fb.png`, video: 'none' }, mode);
    assert.ok(hits.get(manifest) >= 2, `${mode}: retried once (${hits.get(manifest)} requests)`);
    if (mode === 'library') {
      assert.equal(await page.$eval('#iptv-0', (v) => v.getAttribute('src')), null, 'the library attaches a media source, not the address');
    }
    await context.close();
  }
});
