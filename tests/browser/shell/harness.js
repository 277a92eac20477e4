// Shared set-up of the shell page browser tests: a real Chromium on the
// generated page loaded from a scratch folder, a controlled clock, and a
// small HTTP server standing in for the player's beacon.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

// The kiosk's own switch lets the page, opened from a file, read playlist.json.
const BROWSER_ARGS = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-file-access-from-files',
];

const DEFAULT_MESSAGE = 'Connected and ready. Assign a presentation from Plotwell.';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// A recording stand-in for the beacon.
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
    close: () => new Promise((r) => server.close(r)),
  };
}

let pageBytes;

class ShellPage {
  static async open(browser, initialState) {
    pageBytes ??= shellPageSource();
    const s = new ShellPage();
    s.dir = workDir('shell');
    fs.writeFileSync(path.join(s.dir, 'playlist.html'), pageBytes);
    for (const name of ['a', 'b', 'c']) {
      fs.writeFileSync(path.join(s.dir, `${name}.html`), `<!DOCTYPE html><title>${name}</title><p>${name}</p>`);
    }
    if (initialState !== undefined) s.writeState(initialState);
    s.context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    // Counts the page's reads of playlist.json once their body has been read,
    // so a test knows which state file a poll saw: the read at load races
    // with a state written right after the page opens.
    await s.context.addInitScript(() => {
      window.__playlistReads = 0;
      const realFetch = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (!String(input).startsWith('playlist.json')) return realFetch(input, init);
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
        frameSrc: document.getElementById('frame').getAttribute('src'),
        videoSrc: document.getElementById('fallback-video').getAttribute('src'),
      };
    });
  }

  // Waits (in real time) until check(view) holds; returns that view.
  async waitView(check, what, ms = 3000) {
    const until = Date.now() + ms;
    for (;;) {
      const v = await this.view();
      if (check(v)) return v;
      if (Date.now() > until) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(v)}`);
      await sleep(30);
    }
  }

  async close() {
    await this.context.close();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Waits (in real time) until the beacon has seen n calls.
async function waitCalls(beacon, n, ms = 3000) {
  const until = Date.now() + ms;
  while (beacon.calls.length < n && Date.now() < until) await sleep(20);
  return beacon.calls;
}

module.exports = { BROWSER_ARGS, DEFAULT_MESSAGE, ShellPage, launchBrowser, sleep, startBeacon, waitCalls };
