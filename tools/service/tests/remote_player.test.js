// Remote support with the real player: the player runs on a private X
// display against the real service, the admin page in real Chromium starts
// a session with its button, and the viewer shows the player's desktop; a
// click on the viewer moves the X pointer. Run by CTest with
// OSTREL_SERVICE_BIN and OSTREL_PLAYER_BIN naming the built programs.
'use strict';
const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

const LIMIT_MS = 60000;
const DEVICE = 'remote-player-' + process.pid;
const WIDTH = 1600;
const HEIGHT = 900;

let dir, xvfb, display, service, player, base, browser, xev;

async function waitFor(what, fn) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A display number nobody holds, and an Xvfb on it that is ours.
async function startXvfb() {
  const first = 300 + (process.pid % 300);
  for (let n = first; n < first + 60; n++) {
    if (fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const p = spawn('/usr/bin/Xvfb', [':' + n, '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-noreset'],
      { stdio: 'ignore' });
    const ok = await waitFor('Xvfb :' + n, () => {
      if (p.exitCode !== null) return 'gone';
      try {
        return fs.readFileSync(`/tmp/.X${n}-lock`, 'utf8').trim() === String(p.pid) &&
          fs.existsSync(`/tmp/.X11-unix/X${n}`) ? 'ours' : null;
      } catch { return null; }
    });
    if (ok === 'ours') return { proc: p, name: ':' + n };
    if (p.exitCode === null) p.kill();
  }
  throw new Error('no free X display');
}

async function stop(p) {
  if (!p || p.exitCode !== null || p.signalCode !== null) return;
  const exited = new Promise((r) => p.once('exit', r));
  p.kill('SIGTERM');
  const late = setTimeout(() => p.kill('SIGKILL'), 15000);
  await exited;
  clearTimeout(late);
}

before(async () => {
  for (const v of ['OSTREL_SERVICE_BIN', 'OSTREL_PLAYER_BIN'])
    assert.ok(process.env[v] && fs.existsSync(process.env[v]), v + ' must name a built program');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-remote-player-'));
  ({ proc: xvfb, name: display } = await startXvfb());
  // What the pictures must show: a red desktop with a white window over its
  // left half (the window's mapping also paints the desktop's colour into
  // the screen that x11grab reads).
  execFileSync('xsetroot', ['-display', display, '-solid', '#ff0000']);
  xev = spawn('xev', ['-display', display, '-geometry', `${WIDTH / 2}x${HEIGHT}+0+0`], { stdio: 'ignore' });
  await waitFor('the white window', () => {
    try {
      return execFileSync('xdotool', ['search', '--name', 'Event Tester'], { env: { ...process.env, DISPLAY: display } })
        .toString().trim();
    } catch { return null; }
  });

  const portFile = path.join(dir, 'port');
  service = spawn(process.env.OSTREL_SERVICE_BIN, ['--port', '0', '--port-file', portFile,
    '--data', path.join(dir, 'data'), '--auto-approve'], { stdio: ['ignore', 'inherit', 'inherit'] });
  const port = await waitFor('the service port', () => {
    if (service.exitCode !== null) throw new Error('the service exited with ' + service.exitCode);
    try { return fs.readFileSync(portFile, 'utf8').trim(); } catch { return ''; }
  });
  base = 'http://127.0.0.1:' + port;

  const cfg = path.join(dir, 'config.json');
  fs.writeFileSync(cfg, JSON.stringify({
    apiBaseUrl: base, renderer: 'console', deviceId: DEVICE, deviceName: 'Remote player',
    commandIntervalSeconds: 1, cacheDir: path.join(dir, 'cache'),
  }));
  player = spawn(process.env.OSTREL_PLAYER_BIN, [], {
    cwd: dir,
    stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...process.env, DISPLAY: display, OSTREL_PLAYER_CONFIG: cfg, ProgramData: path.join(dir, 'pd'),
      XDG_CONFIG_HOME: path.join(dir, 'xdg'), OSTREL_SINGLE_INSTANCE_PORT: String(await freePort()) },
  });
  await waitFor('the player paired', () => {
    if (player.exitCode !== null) throw new Error('the player exited with ' + player.exitCode);
    try { return JSON.parse(fs.readFileSync(cfg, 'utf8')).token; } catch { return null; }
  });

  browser = await chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  await stop(player);
  await stop(xev);
  await stop(service);
  await stop(xvfb);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the viewer shows the real player\'s desktop and a click moves its pointer', async () => {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(base + '/');
  const card = page.locator('section.device', { hasText: `(${DEVICE})` });
  await waitFor('the device on the admin page', async () => (await card.count()) === 1);
  await card.locator('button.remote-start').click();
  const screen = card.locator('.viewer img.screen');
  await waitFor('the viewer', async () => (await screen.count()) === 1);

  // The desktop, scaled to 1280 wide, as the picture: white on the left,
  // red on the right.
  await page.waitForFunction((img) => img.naturalWidth === 1280 && img.naturalHeight === 720,
    await screen.elementHandle(), { timeout: LIMIT_MS });
  const pixels = () => screen.evaluate((img) => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return [Array.from(g.getImageData(320, 360, 1, 1).data.slice(0, 3)),
      Array.from(g.getImageData(960, 360, 1, 1).data.slice(0, 3))];
  });
  const [left, right] = await waitFor('the desktop in the picture', async () => {
    const [l, r] = await pixels();
    return l.every((v) => v > 200) && r[0] > 200 && r[1] < 60 && r[2] < 60 ? [l, r] : null;
  });
  assert.ok(left && right);

  // A click a quarter in from the left, half way down, lands there on the
  // X display.
  await screen.scrollIntoViewIfNeeded();
  const box = await screen.boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  const want = { x: Math.round(0.25 * (WIDTH - 1)), y: Math.round(0.5 * (HEIGHT - 1)) };
  await waitFor('the X pointer at the click', () => {
    const out = execFileSync('xdotool', ['getmouselocation', '--shell'], { env: { ...process.env, DISPLAY: display } })
      .toString();
    const x = Number(/X=(\d+)/.exec(out)?.[1]);
    const y = Number(/Y=(\d+)/.exec(out)?.[1]);
    // The viewer's box may round the fraction by a pixel or two.
    return Math.abs(x - want.x) <= 3 && Math.abs(y - want.y) <= 3;
  });
  await page.close();
});
