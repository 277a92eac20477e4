// Shared set-up of the shell page browser tests: a real Chromium on the
// generated page loaded from a scratch folder, a controlled clock, and a
// small HTTP server standing in for the player's beacon.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');
const { chromium } = await import(path.join(repo, 'node_modules', 'playwright-core', 'index.mjs'));

export const BROWSER_ARGS = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-file-access-from-files',
];

export const DEFAULT_MESSAGE = 'Connected and ready. Assign a presentation from Plotwell.';

// The page exactly as the player writes it, made by the developer tool.
function shellPageSource() {
  const tool = process.env.OSTREL_SHELLPAGE;
  if (!tool) throw new Error('OSTREL_SHELLPAGE must name the ostrel-shellpage executable');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-shellpage-'));
  execFileSync(tool, [dir]);
  const html = fs.readFileSync(path.join(dir, 'playlist.html'));
  fs.rmSync(dir, { recursive: true, force: true });
  return html;
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A recording stand-in for the beacon.
export async function startBeacon() {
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

export class ShellPage {
  static async open(browser, initialState) {
    pageBytes ??= shellPageSource();
    const s = new ShellPage();
    s.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-shell-'));
    fs.writeFileSync(path.join(s.dir, 'playlist.html'), pageBytes);
    for (const name of ['a', 'b', 'c']) {
      fs.writeFileSync(path.join(s.dir, `${name}.html`), `<!DOCTYPE html><title>${name}</title><p>${name}</p>`);
    }
    if (initialState !== undefined) s.writeState(initialState);
    s.context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    s.page = await s.context.newPage();
    s.errors = [];
    s.page.on('pageerror', (e) => s.errors.push(String(e)));
    s.frameLoads = [];
    s.page.on('framenavigated', (f) => {
      if (f !== s.page.mainFrame() && f.url().startsWith('file:')) s.frameLoads.push(f.url());
    });
    // Page time stands still except when a test lets it run.
    await s.page.clock.install({ time: new Date('2026-03-01T08:00:00Z') });
    await s.page.clock.pauseAt(new Date('2026-03-01T08:00:01Z'));
    await s.page.goto(pathToFileURL(path.join(s.dir, 'playlist.html')).href);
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

  // Lets page time pass (timers fire), then real time for file reads and
  // beacon calls to complete.
  async advance(ms) {
    await this.page.clock.runFor(ms);
    await sleep(60);
  }

  // Advances to the next poll and waits until its fetch has been handled.
  async nextPoll() {
    await this.page.clock.runFor(3000);
    await sleep(150);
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

  // Waits (in real time) until check(view) holds; returns the last view.
  async waitView(check, what, ms = 3000) {
    const until = Date.now() + ms;
    let v;
    for (;;) {
      v = await this.view();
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
export async function waitCalls(beacon, n, ms = 3000) {
  const until = Date.now() + ms;
  while (beacon.calls.length < n && Date.now() < until) await sleep(20);
  return beacon.calls;
}

export { sleep };
