// A page shown by a web-page widget must never take over the screen: pages
// that bust out of frames (top.location = ...) stay inside their box, under
// the switches the kiosk really starts Chromium with, which relax the
// browser's own guards. Ordinary pages still render and play video there.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { promisify } = require('node:util');

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));
const { workDir, renderLayout, fileUrl, widget } = require('../lib/browser.js');

// The kiosk's switches that bear on frames, navigation and media (the
// window-placement ones mean nothing here); --no-sandbox because tests may
// run as root.
const KIOSK_ARGS = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--noerrdialogs',
  '--disable-session-crashed-bubble', '--disable-infobars', '--disable-notifications', '--disable-pinch',
  '--overscroll-history-navigation=0', '--disable-translate', '--autoplay-policy=no-user-gesture-required',
  '--allow-file-access-from-files', '--disable-web-security', '--process-per-site', '--renderer-process-limit=3',
  '--disable-features=BackForwardCache,TranslateUI,GlobalMediaControls,MediaRouter',
];

const LIMIT = 30000;

let browser;
let server;
let base;
let dir;
const hits = [];
const hitWaiters = [];

// Resolves once the server has seen a request whose path is p (and any
// earlier one counts).
function seen(p, ms = LIMIT) {
  if (hits.includes(p)) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no request for ${p} within ${ms} ms (saw ${hits.join(', ')})`)), ms);
    hitWaiters.push({ p, done: () => { clearTimeout(timer); resolve(); } });
  });
}

// A page that renders a marker, tells its parent, then tries to take over
// the top window in the given way once it has loaded.
function bustPage(how) {
  const target = `${base}/escaped?via=${how}`;
  const attempt = how === 'href' ? `top.location.href = ${JSON.stringify(target)};` : `top.location = ${JSON.stringify(target)};`;
  return `<!DOCTYPE html><title>bust ${how}</title><p id="marker">framed ${how}</p>
<script>
addEventListener('load', function () {
  var outcome = 'returned';
  try { ${attempt} } catch (e) { outcome = 'threw ' + e.name; }
  parent.postMessage({ bust: ${JSON.stringify(how)}, outcome: outcome }, '*');
});
</script>`;
}

before(async () => {
  dir = workDir('framebust');
  // A few seconds of test picture; the page loops it.
  await promisify(execFile)('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi',
    '-i', 'testsrc=duration=4:size=160x120:rate=15', '-c:v', 'libvpx', '-b:v', '200k', '-y', path.join(dir, 'clip.webm')]);
  const clip = fs.readFileSync(path.join(dir, 'clip.webm'));

  server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    hits.push(u.pathname);
    for (const w of hitWaiters.filter((x) => x.p === u.pathname)) w.done();
    const html = (body) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(body); };
    if (u.pathname === '/bust-assign') html(bustPage('assign'));
    else if (u.pathname === '/bust-href') html(bustPage('href'));
    else if (u.pathname === '/escaped') html('<!DOCTYPE html><title>escaped</title><p>the frame took the screen</p>');
    else if (u.pathname === '/video.html') {
      html('<!DOCTYPE html><title>video</title><video id="v" src="/clip.webm" autoplay muted loop playsinline></video>');
    } else if (u.pathname === '/clip.webm') {
      // Byte ranges as media elements ask for them.
      const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
      if (m) {
        const start = Number(m[1]);
        const end = m[2] ? Math.min(Number(m[2]), clip.length - 1) : clip.length - 1;
        res.writeHead(206, { 'content-type': 'video/webm', 'accept-ranges': 'bytes',
          'content-range': `bytes ${start}-${end}/${clip.length}`, 'content-length': end - start + 1 });
        res.end(clip.subarray(start, end + 1));
      } else {
        res.writeHead(200, { 'content-type': 'video/webm', 'accept-ranges': 'bytes', 'content-length': clip.length });
        res.end(clip);
      }
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium', args: KIOSK_ARGS });
});

after(async () => {
  await browser?.close();
  server?.close();
});

const bustLayout = () => ({ canvasWidth: 1280, canvasHeight: 720, pages: [{ orderIndex: 0, durationSec: 30, widgets: [
  widget('TEXT', { text: 'still here' }, { x: 0, y: 0, width: 1280, height: 120, zIndex: 0 }),
  { ...widget('WEBPAGE', { url: `${base}/bust-assign` }, { x: 0, y: 120, width: 640, height: 600, zIndex: 1 }), id: 'w-a' },
  { ...widget('WEBPAGE', { url: `${base}/bust-href` }, { x: 640, y: 120, width: 640, height: 600, zIndex: 2 }), id: 'w-h' },
] }] });

// Opens url in a fresh page that records what its frames post to it, the
// browser's console lines (from every frame) and top-level navigations.
async function openRecorded(context, url) {
  await context.addInitScript(() => {
    if (window !== window.top) return;
    window.__busts = [];
    addEventListener('message', (e) => { if (e.data && e.data.bust) window.__busts.push(e.data); });
  });
  const page = await context.newPage();
  const rec = { page, console: [], topNavigations: [] };
  page.on('console', (m) => rec.console.push(m.text()));
  page.on('framenavigated', (f) => { if (f === page.mainFrame()) rec.topNavigations.push(f.url()); });
  await page.goto(url);
  return rec;
}

// Both frames have loaded, shown their marker and made their attempt; the
// browser said it refused each attempt because of the frame's sandbox.
async function waitBothAttemptsRefused(rec) {
  await Promise.all([seen('/bust-assign'), seen('/bust-href')]);
  const frameOf = (p) => rec.page.frames().find((f) => f.url() === `${base}${p}`);
  for (const [p, how] of [['/bust-assign', 'assign'], ['/bust-href', 'href']]) {
    const until = Date.now() + LIMIT;
    let frame;
    while (!(frame = frameOf(p))) {
      if (Date.now() > until) throw new Error(`no frame for ${p}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    await frame.waitForFunction(() => document.readyState === 'complete', null, { timeout: LIMIT });
    assert.equal(await frame.$eval('#marker', (e) => e.textContent), `framed ${how}`);
  }
  // The attempts are made in the frames' load handlers, which report back.
  const busts = await rec.page.waitForFunction(() => window.__busts && window.__busts.length >= 2 && window.__busts,
    null, { timeout: LIMIT });
  const refusals = () => rec.console.filter((t) => /sandbox/i.test(t) && /allow-top-navigation/.test(t)).length;
  const until = Date.now() + LIMIT;
  while (refusals() < 2 && !hits.includes('/escaped')) {
    if (Date.now() > until) throw new Error(`no refusal from the browser: ${JSON.stringify(rec.console)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  return (await busts.jsonValue()).map((b) => b.bust).sort();
}

test('a framed page cannot navigate the layout page away', async () => {
  hits.length = 0;
  const html = await renderLayout(dir, 'bust', bustLayout());
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  try {
    const rec = await openRecorded(context, fileUrl(html));
    const url = rec.page.url();
    assert.deepEqual(await waitBothAttemptsRefused(rec), ['assign', 'href']);
    assert.ok(!hits.includes('/escaped'), 'the top window was never sent to the framed page\'s address');
    assert.equal(rec.page.url(), url);
    assert.deepEqual(rec.topNavigations, [url]);
    const state = await rec.page.evaluate(() => ({
      text: document.querySelector('.tw')?.textContent,
      frames: Array.from(document.querySelectorAll('iframe')).map((f) => [f.getAttribute('src'), f.getAttribute('sandbox')]),
    }));
    assert.equal(state.text, 'still here');
    const sandbox = 'allow-scripts allow-same-origin allow-forms allow-presentation';
    assert.deepEqual(state.frames, [[`${base}/bust-assign`, sandbox], [`${base}/bust-href`, sandbox]]);
  } finally {
    await context.close();
  }
});

test('without the sandbox the same frame would take the screen (the switches allow it)', async () => {
  // The check above means something only if these switches let a frame
  // replace the top page at all: the same page minus the sandbox attribute.
  hits.length = 0;
  const html = await renderLayout(dir, 'bare', bustLayout());
  const bare = path.join(dir, 'bare-unsandboxed.html');
  const source = fs.readFileSync(html, 'utf8');
  assert.match(source, / sandbox="[^"]*"/);
  fs.writeFileSync(bare, source.replace(/ sandbox="[^"]*"/g, ''));
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const escaped = seen('/escaped');
    // The load itself may be cut short by the frame's navigation.
    await page.goto(fileUrl(bare)).catch(() => {});
    await escaped;
    const until = Date.now() + LIMIT;
    while (!/\/escaped\?via=/.test(page.url())) {
      if (Date.now() > until) throw new Error(`the top page stayed at ${page.url()}`);
      await new Promise((r) => setTimeout(r, 25));
    }
  } finally {
    await context.close();
  }
});

test('the shell page keeps rotating while a layout\'s frames try to break out', async (t) => {
  if (!process.env.OSTREL_SHELLPAGE_TOOL || !fs.existsSync(process.env.OSTREL_SHELLPAGE_TOOL)) {
    t.skip('OSTREL_SHELLPAGE_TOOL not built');
    return;
  }
  const { ShellPage, startBeacon, waitCalls } = require('../shell/harness.js');
  hits.length = 0;
  const beacon = await startBeacon();
  const s = await ShellPage.open(browser);
  try {
    const messages = [];
    s.page.on('console', (m) => messages.push(m.text()));
    const shellUrl = s.page.url();
    const layout = await renderLayout(s.dir, 'layout', bustLayout());
    const layoutUrl = pathToFileURL(layout).href + '?v=1';
    s.writeState({
      items: [{ id: 'L1', url: layoutUrl, durationSeconds: 5 }, { id: 'L2', url: s.url('a'), durationSeconds: 5 }],
      beaconPort: beacon.port, beaconKey: 'device-framebust',
    });
    await s.nextPoll();
    await s.waitView((v) => v.frame && v.frameSrc === layoutUrl, 'the layout on screen', LIMIT);
    await Promise.all([seen('/bust-assign'), seen('/bust-href')]);
    assert.ok(s.page.frames().some((f) => f.url() === layoutUrl), 'the layout page is loaded in the shell\'s frame');
    const until = Date.now() + LIMIT;
    while (messages.filter((m) => /sandbox/i.test(m) && /allow-top-navigation/.test(m)).length < 2) {
      if (hits.includes('/escaped')) break;
      if (Date.now() > until) throw new Error(`no refusal from the browser: ${JSON.stringify(messages)}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    assert.ok(!hits.includes('/escaped'));
    assert.equal(s.page.url(), shellUrl);
    // The rotation goes on as scheduled, and the layout's showing is reported.
    await s.advance(5000);
    await s.waitView((v) => v.frameSrc === s.url('a'), 'the second item', LIMIT);
    await waitCalls(beacon, 1, ['/played'], LIMIT);
    assert.deepEqual(beacon.calls.filter((c) => c.path === '/played').map((c) => c.query.id), ['L1']);
    await s.advance(5000);
    await s.waitView((v) => v.frameSrc === layoutUrl, 'the layout again', LIMIT);
    assert.equal(s.page.url(), shellUrl);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.close();
    await beacon.close();
  }
});

test('an ordinary page in the sandboxed frame renders and plays video', async () => {
  hits.length = 0;
  const html = await renderLayout(dir, 'video', { canvasWidth: 1280, canvasHeight: 720, pages: [{ orderIndex: 0,
    durationSec: 30, widgets: [widget('WEBPAGE', { url: `${base}/video.html` }, { width: 640, height: 480 })] }] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  try {
    const page = await context.newPage();
    await page.goto(fileUrl(html));
    assert.equal(await page.getAttribute('iframe', 'sandbox'), 'allow-scripts allow-same-origin allow-forms allow-presentation');
    const frame = await (await page.waitForSelector('iframe', { timeout: LIMIT })).contentFrame();
    await seen('/clip.webm');
    await frame.waitForFunction(() => {
      const v = document.getElementById('v');
      return v && !v.paused && v.readyState >= 2 && v.currentTime > 0.5;
    }, null, { timeout: LIMIT });
    const first = await frame.$eval('#v', (v) => v.currentTime);
    // Still advancing, not stalled on one frame.
    await frame.waitForFunction((t) => {
      const v = document.getElementById('v');
      return v.currentTime !== t && !v.error;
    }, first, { timeout: LIMIT });
    assert.equal(await frame.$eval('#v', (v) => v.videoWidth), 160);
  } finally {
    await context.close();
  }
});
