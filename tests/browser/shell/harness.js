// Shared set-up of the shell page browser tests: a real Chromium on the
// generated page loaded from a scratch folder, a controlled clock, a small
// HTTP server standing in for the player's beacon, and one that holds back
// parts of layout pages.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const zlib = require('node:zlib');

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

// The kiosk's own switch lets the page, opened from a file, read playlist.json.
const BROWSER_ARGS = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-file-access-from-files',
];

const DEFAULT_MESSAGE = 'Connected and ready. Assign a presentation from Plotwell.';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Solid colours of the scratch layout pages, so a screenshot tells them apart.
const PAGE_COLOURS = { a: [255, 0, 0], b: [0, 160, 0], c: [0, 0, 255] };

function workDir(name) {
  const base = process.env.OSTREL_BROWSER_WORK || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, `${name}-`));
}

// The page exactly as the player writes it, made by the developer tool.
function shellPageSource() {
  const tool = process.env.OSTREL_SHELLPAGE_TOOL;
  if (!tool || !fs.existsSync(tool)) throw new Error('OSTREL_SHELLPAGE_TOOL must name the built ostrel-shellpage tool');
  const dir = workDir('shellpage');
  execFileSync(tool, [dir]);
  const html = fs.readFileSync(path.join(dir, 'playlist.html'));
  fs.rmSync(dir, { recursive: true, force: true });
  return html;
}

async function launchBrowser() {
  return chromium.launch({ executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium', args: BROWSER_ARGS });
}

// A recording stand-in for the beacon. calls holds every request; of(path)
// those of one route.
async function startBeacon() {
  const calls = [];
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    calls.push({ method: req.method, path: u.pathname, query: Object.fromEntries(u.searchParams) });
    res.statusCode = 204;
    res.end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    calls,
    of: (p) => calls.filter((c) => c.path === p),
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// Serves /<name> (a 1x1 picture) only once release(name) is called, so a
// page that shows it does not finish loading until then. seen(name) waits
// until a page has asked for it.
async function startHoldServer() {
  const asked = new Set();
  const released = new Set();
  const waiting = [];
  const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
  const answer = (res) => { res.writeHead(200, { 'content-type': 'image/gif' }); res.end(gif); };
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://127.0.0.1').pathname.slice(1);
    asked.add(name);
    if (released.has(name)) answer(res);
    else waiting.push({ name, res });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    src: (name) => `http://127.0.0.1:${port}/${name}`,
    async seen(name, ms = 10000) {
      const until = Date.now() + ms;
      while (!asked.has(name)) {
        if (Date.now() > until) throw new Error(`${name} was never asked for`);
        await sleep(20);
      }
    },
    release(name) {
      released.add(name);
      for (let i = waiting.length - 1; i >= 0; i--) {
        if (waiting[i].name === name) { answer(waiting[i].res); waiting.splice(i, 1); }
      }
    },
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// The colour of a one-pixel screenshot (a PNG of one row of one pixel: the
// row filter cannot change a lone first pixel).
function pngPixel(png) {
  let at = 8;
  const idat = [];
  let colourType = 0;
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') colourType = data[9];
    if (type === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  if (colourType !== 2 && colourType !== 6) throw new Error(`unexpected PNG colour type ${colourType}`);
  const row = zlib.inflateSync(Buffer.concat(idat));
  return [row[1], row[2], row[3]];
}

const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) <= 24);

let pageBytes;

class ShellPage {
  static async open(browser, initialState) {
    pageBytes ??= shellPageSource();
    const s = new ShellPage();
    s.dir = workDir('shell');
    fs.writeFileSync(path.join(s.dir, 'playlist.html'), pageBytes);
    for (const [name, rgb] of Object.entries(PAGE_COLOURS)) {
      s.writePage(name, `<p>${name}</p>`, rgb);
    }
    if (initialState !== undefined) s.writeState(initialState);
    s.context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    // Counts the page's reads of playlist.json once their body has been read,
    // so a test knows which state file a poll saw: the read at load races
    // with a state written right after the page opens.
    // The page time of each read's start goes to __playlistAskedAt.
    await s.context.addInitScript(() => {
      window.__playlistReads = 0;
      window.__playlistAskedAt = [];
      const realFetch = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (!String(input).startsWith('playlist.json')) return realFetch(input, init);
        window.__playlistAskedAt.push(performance.now());
        return realFetch(input, init)
          .then(async (res) => { await res.clone().arrayBuffer(); return res; })
          .finally(() => { window.__playlistReads += 1; });
      };
    });
    s.page = await s.context.newPage();
    s.errors = [];
    s.page.on('pageerror', (e) => s.errors.push(String(e)));
    // Loads of layout pages into the frame (its first blank document aside).
    s.frameLoads = [];
    s.page.on('framenavigated', (f) => {
      if (f !== s.page.mainFrame() && f.url().startsWith('file:')) s.frameLoads.push(f.url());
    });
    // Page time stands still except when a test lets it run.
    // Installed well before the pause point: a loaded machine may take seconds
    // between the two calls, and the clock can only move forward.
    await s.page.clock.install({ time: new Date('2026-03-01T07:50:00Z') });
    await s.page.clock.pauseAt(new Date('2026-03-01T08:00:01Z'));
    await s.page.goto(pathToFileURL(path.join(s.dir, 'playlist.html')).href);
    await s.waitReads(1);
    return s;
  }

  // A layout page of one colour in the scratch folder.
  writePage(name, body, rgb = [255, 255, 255]) {
    fs.writeFileSync(path.join(this.dir, `${name}.html`),
      `<!DOCTYPE html><title>${name}</title><body style="margin:0;background:rgb(${rgb.join(',')})">${body}</body>`);
  }

  url(name, version = '1') {
    return pathToFileURL(path.join(this.dir, `${name}.html`)).href + `?v=${version}`;
  }

  // playlist.json as the player writes it: a temporary file, then a rename.
  writeState(state) {
    const body = typeof state === 'string' ? state : JSON.stringify({ updatedAt: new Date().toISOString(), ...state });
    const tmp = path.join(this.dir, 'playlist.json.tmp');
    fs.writeFileSync(tmp, body);
    fs.renameSync(tmp, path.join(this.dir, 'playlist.json'));
  }

  // Lets page time pass (its timers fire), then real time for file reads and
  // beacon calls to complete.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    await sleep(60);
  }

  // The page's steady clock (performance.now()), which stands still like the
  // rest of page time.
  now() { return this.page.evaluate(() => performance.now()); }

  // Lets page time run up to the page time t; every timer fires on time.
  async advanceTo(t) {
    const ms = t - await this.now();
    if (ms < 0) throw new Error(`page time is past ${t} already`);
    await this.advance(ms);
  }

  // Jumps page time to t; every timer due before then fires once, at t, as
  // timers of a busy browser fire late.
  async jumpTo(t) {
    const ms = t - await this.now();
    if (ms < 0) throw new Error(`page time is past ${t} already`);
    await this.page.clock.fastForward(ms);
    await sleep(60);
  }

  // Waits (in real time) until the frame beneath the one on screen has
  // finished loading url, then lets page time run for three animation frames,
  // in which the page sees that it was painted.
  async waitLoadedBeneath(url, ms = 10000) {
    const until = Date.now() + ms;
    for (;;) {
      for (const f of this.page.frames()) {
        if (f === this.page.mainFrame() || f.url() !== url) continue;
        try {
          const el = await f.frameElement();
          if (await el.getAttribute('id') === 'frame-next' && await f.evaluate(() => document.readyState) === 'complete') {
            await sleep(30);
            await this.page.clock.runFor(48);
            return;
          }
        } catch (e) { /* a frame that navigates away meanwhile */ }
      }
      if (Date.now() > until) throw new Error(`${url} never finished loading beneath the frame on screen`);
      await sleep(20);
    }
  }

  // Waits (in real time) until the page has read playlist.json n times.
  async waitReads(n, ms = 5000) {
    const until = Date.now() + ms;
    for (;;) {
      const reads = await this.page.evaluate(() => window.__playlistReads);
      if (reads >= n) return reads;
      if (Date.now() > until) throw new Error(`timed out waiting for playlist read ${n} (saw ${reads})`);
      await sleep(20);
    }
  }

  // Advances to the next poll and waits until its fetch has been handled.
  async nextPoll() {
    const before = await this.page.evaluate(() => window.__playlistReads);
    await this.page.clock.runFor(3000);
    await this.waitReads(before + 1);
    await sleep(60);
  }

  // Lets page time run up to the next poll, exactly, and waits until the
  // page has handled what it read; returns the poll's page time, at which
  // page time then stands.
  async pollNow() {
    const [last, now, reads] = await this.page.evaluate(
      () => [window.__playlistAskedAt.at(-1), performance.now(), window.__playlistReads]);
    let at = last;
    while (at <= now) at += 3000;
    await this.page.clock.runFor(at - now);
    await this.waitReads(reads + 1);
    await sleep(60);
    return at;
  }

  async view() {
    return this.page.evaluate(() => {
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return {
        standby: shown('fallback'),
        pairing: shown('pairing'),
        video: shown('fallback-video'),
        frame: shown('frame'),
        message: document.getElementById('fallback-message').textContent,
        code: document.getElementById('pairing-code').textContent,
        // 'frame' is the frame on screen, 'frame-next' the one beneath it.
        frameSrc: document.getElementById('frame').getAttribute('src'),
        nextSrc: document.getElementById('frame-next').getAttribute('src'),
        videoSrc: document.getElementById('fallback-video').getAttribute('src'),
      };
    });
  }

  // Waits (in real time) until check(view) holds; returns that view. Unless
  // tick is false, page time moves on by one animation frame per try: the
  // page changes frames only after the next page was painted, which takes
  // animation frames of the page's (stopped) clock. A frame's time starts
  // when it is on screen, so a check that holds once it is there sees at
  // most a frame or two of that time gone.
  async waitView(check, what, { ms = 15000, tick = true } = {}) {
    const until = Date.now() + ms;
    for (;;) {
      const v = await this.view();
      if (check(v)) return v;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(v)}`);
      if (tick) await this.page.clock.runFor(16);
      await sleep(30);
    }
  }

  // The colour on screen at the middle of the window.
  async centreColour() {
    return pngPixel(await this.page.screenshot({ clip: { x: 640, y: 360, width: 1, height: 1 } }));
  }

  // From now on, records the address of every frame that takes the place of
  // the one on screen, and the page time at which it did; swaps() returns
  // the addresses, swapTimes() the times.
  async recordSwaps() {
    await this.page.evaluate(() => {
      window.__swaps = [];
      window.__swapTimes = [];
      new MutationObserver((list) => {
        for (const m of list) {
          if (m.target.id !== 'frame') continue;
          window.__swaps.push(m.target.getAttribute('src'));
          window.__swapTimes.push(performance.now());
        }
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['id'] });
    });
  }

  swaps() { return this.page.evaluate(() => window.__swaps); }
  swapTimes() { return this.page.evaluate(() => window.__swapTimes); }

  async close() {
    await this.context.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Waits (in real time) until the beacon has seen n calls to one of paths
// (any path when none are given); returns those calls.
async function waitCalls(beacon, n, paths = null, ms = 10000) {
  const until = Date.now() + ms;
  const some = () => beacon.calls.filter((c) => !paths || paths.includes(c.path));
  while (some().length < n && Date.now() < until) await sleep(20);
  return some();
}

module.exports = {
  BROWSER_ARGS, DEFAULT_MESSAGE, PAGE_COLOURS, ShellPage, launchBrowser, near, sleep, startBeacon, startHoldServer,
  waitCalls,
};
