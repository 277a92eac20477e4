// The admin page's remote-support viewer, camera preview tiles and posters in
// real Chromium against a real service with an admin key. A second page plays
// the player: it fetches its session credential over HTTP and talks to the
// service's relays over WebSockets, sending JPEG pictures it draws itself.
// Run by CTest with OSTREL_SERVICE_BIN naming the built service.
'use strict';
const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

const LIMIT_MS = 30000;
const ADMIN_KEY = 'k3y-' + Math.random().toString(36).slice(2);
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const DEVICE = 'kiosk-1';

let dir, service, base, browser, token;

async function waitFor(what, fn) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A call to the service: admin routes with the admin key, others with the
// device token when given.
async function http(method, p, body, bearer) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (bearer) headers.Authorization = 'Bearer ' + bearer;
  if (p.startsWith('/admin/')) headers['X-Admin-Key'] = ADMIN_KEY;
  const r = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

async function pair(deviceId) {
  const req = await http('POST', '/api/pair/request', { deviceId, deviceName: 'Kiosk', platform: 'windows' });
  const q = new URLSearchParams({ deviceId, pairingCode: req.pairingCode, requestSecret: req.requestSecret });
  const st = await http('GET', '/api/pair/status?' + q);
  assert.equal(st.status, 'approved');
  return st.token;
}

async function session(id) {
  const all = (await http('GET', '/admin/remote-support')).sessions;
  return all.find((s) => s.sessionId === id);
}

before(async () => {
  const bin = process.env.OSTREL_SERVICE_BIN;
  assert.ok(bin && fs.existsSync(bin), 'OSTREL_SERVICE_BIN must name the built ostrel-service');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-remote-viewer-'));
  const portFile = path.join(dir, 'port');
  service = spawn(bin, ['--port', '0', '--port-file', portFile, '--data', path.join(dir, 'data'), '--auto-approve',
    '--admin-key-env', 'OSTREL_TEST_ADMIN_KEY'],
  { stdio: ['ignore', 'inherit', 'inherit'], env: { ...process.env, OSTREL_TEST_ADMIN_KEY: ADMIN_KEY } });
  const port = await waitFor('the service port', () => {
    if (service.exitCode !== null) throw new Error('the service exited with ' + service.exitCode);
    try { return fs.readFileSync(portFile, 'utf8').trim(); } catch { return ''; }
  });
  base = 'http://127.0.0.1:' + port;
  browser = await chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  token = await pair(DEVICE);
});

after(async () => {
  await browser?.close();
  if (service && service.exitCode === null) {
    const exited = new Promise((r) => service.once('exit', r));
    service.kill('SIGTERM');
    await exited;
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The fake player: a page of the service's origin whose sockets keep every
// message they receive (text as it came, binary as its size).
async function fakePlayer() {
  const player = await browser.newPage();
  await player.goto(base + '/fake-player');
  await player.evaluate(() => {
    window.sockets = {};
    window.inbox = {};
    window.openSocket = (name, url, protocols) => new Promise((resolve, reject) => {
      const ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
      ws.binaryType = 'arraybuffer';
      window.sockets[name] = ws;
      const box = window.inbox[name] = { messages: [], closed: null };
      ws.onmessage = (e) => box.messages.push(typeof e.data === 'string' ? e.data : { binary: e.data.byteLength });
      ws.onopen = () => resolve(ws.protocol);
      ws.onerror = () => reject(new Error('the socket failed'));
      ws.onclose = (e) => { box.closed = e.code; };
    });
    window.jpeg = (w, h, color) => new Promise((resolve) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      const g = c.getContext('2d');
      g.fillStyle = color;
      g.fillRect(0, 0, w, h);
      c.toBlob((b) => b.arrayBuffer().then((a) => resolve(new Uint8Array(a))), 'image/jpeg', 0.8);
    });
    window.sendPicture = async (name, w, h, color) => window.sockets[name].send(await window.jpeg(w, h, color));
    // A preview frame: camera id length (2 bytes, big-endian), id, JPEG.
    window.sendPreview = async (name, cameraId, w, h, color) => {
      const picture = await window.jpeg(w, h, color);
      const id = new TextEncoder().encode(cameraId);
      const frame = new Uint8Array(2 + id.length + picture.length);
      frame[0] = id.length >> 8;
      frame[1] = id.length & 255;
      frame.set(id, 2);
      frame.set(picture, 2 + id.length);
      window.sockets[name].send(frame);
    };
  });
  return player;
}

// The JSON text messages a fake socket received.
async function received(player, name) {
  const box = await player.evaluate((n) => window.inbox[n], name);
  return box.messages.filter((m) => typeof m === 'string').map((m) => JSON.parse(m));
}

async function waitMessage(player, name, what, pred) {
  return waitFor(what, async () => (await received(player, name)).find(pred));
}

const near = (a, b) => Math.abs(a - b) <= 0.02;

async function adminPage() {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.addInitScript((key) => localStorage.setItem('ostrelAdminKey', key), ADMIN_KEY);
  await page.goto(base + '/');
  return { page, sockets };
}

describe('remote-support viewer', () => {
  let page, sockets, player, sessionId, playerToken;
  const card = () => page.locator('section.device', { hasText: `(${DEVICE})` });
  const viewer = () => card().locator('.viewer');
  const screen = () => viewer().locator('img.screen');
  const status = () => viewer().locator('.rs-status').textContent();
  // The player's input messages of one kind received since `from`.
  const inputs = async (from, type) => (await received(player, 'remote')).slice(from).filter((m) => m.type === type);

  before(async () => {
    ({ page, sockets } = await adminPage());
    player = await fakePlayer();
  });
  after(async () => { await page?.close(); await player?.close(); });

  test('Remote support starts a session and the viewer shows the player\'s pictures', async () => {
    await card().locator('button.remote-start').click();
    sessionId = await waitFor('the viewer', async () => (await viewer().count()) && viewer().getAttribute('data-session'));
    const cmds = (await http('GET', '/admin/commands?deviceId=' + DEVICE)).commands;
    const start = cmds.find((c) => c.type === 'REMOTE_SUPPORT_START');
    assert.equal(start.payload.sessionId, sessionId);
    assert.match(await card().locator('.rs-note').textContent(), new RegExp(`^session ${sessionId} queued as ${start.id}`));
    await waitFor('the operator on the relay', async () => (await session(sessionId))?.operators === 1);

    // The player's side: its credential, then the relay with both subprotocols.
    playerToken = (await http('POST', `/player/remote-support/${encodeURIComponent(sessionId)}/token`, {}, token)).playerToken;
    const q = new URLSearchParams({ sessionId, token });
    const protocol = await player.evaluate(([u, p]) => window.openSocket('remote', u, p),
      [base.replace('http:', 'ws:') + '/ws/remote/player?' + q, ['zarnith-remote', 'player.' + playerToken]]);
    assert.equal(protocol, 'zarnith-remote');
    await waitFor('the player joining', async () => /^player joined/.test(await status()));
    await player.evaluate(() => window.sockets.remote.send(JSON.stringify({ type: 'status', state: 'connected' })));
    await waitFor('the player status', async () => /^player status: connected · 0 pictures/.test(await status()));

    await player.evaluate(() => window.sendPicture('remote', 320, 180, '#d22'));
    await page.waitForFunction((img) => img.naturalWidth === 320, await screen().elementHandle(), { timeout: LIMIT_MS });
    const first = await screen().getAttribute('src');
    await player.evaluate(() => window.sendPicture('remote', 640, 360, '#22d'));
    await page.waitForFunction(([img, src]) => img.naturalWidth === 640 && img.getAttribute('src') !== src,
      [await screen().elementHandle(), first], { timeout: LIMIT_MS });
    assert.match(await status(), / · 2 pictures$/);
    // The picture before was given back.
    const firstStillThere = await page.evaluate((u) => fetch(u).then(() => true, () => false), first);
    assert.equal(firstStillThere, false);

    // The player's errors are shown as text.
    await player.evaluate((m) => window.sockets.remote.send(JSON.stringify({ type: 'error', message: m })), HOSTILE);
    await waitFor('the player error', async () => (await status()).includes('player error: ' + HOSTILE));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Sockets open with a ticket; the admin key is never in an address.
    assert.ok(sockets.some((u) => u.includes('/ws/remote/operator?') && /[?&]ticket=[^&]+/.test(u)), sockets.join(' '));
    assert.ok(sockets.every((u) => !u.includes(ADMIN_KEY)));
  });

  test('clicks, right clicks and keys reach the player as input messages', async () => {
    const from = (await received(player, 'remote')).length;
    await screen().scrollIntoViewIfNeeded();
    const box = await screen().boundingBox();
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 0, 'the page must be long enough to scroll');
    await page.evaluate(() => {
      window.addEventListener('contextmenu', (e) => { window.__menuPrevented = e.defaultPrevented; });
    });
    const clicks = [
      { x: 0.25, y: 0.75, button: 'left', code: 0 },
      { x: 0.9, y: 0.1, button: 'right', code: 2 },
      { x: 0.5, y: 0.5, button: 'middle', code: 1 },
    ];
    for (const c of clicks) {
      const before = (await received(player, 'remote')).length;
      await page.mouse.click(box.x + c.x * box.width, box.y + c.y * box.height, { button: c.button });
      const up = await waitMessage(player, 'remote', 'the release of ' + c.button,
        (m, i) => i >= before && m.type === 'pointer' && m.action === 'up');
      const down = (await inputs(before, 'pointer')).find((m) => m.action === 'down');
      for (const m of [down, up]) {
        assert.equal(m.button, c.code, JSON.stringify(m));
        assert.ok(near(m.x, c.x) && near(m.y, c.y), JSON.stringify(m));
      }
    }
    assert.equal(await page.evaluate(() => window.__menuPrevented), true);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('viewer')), true);

    // Keys that would act on the page (scroll, move the focus) go to the player only.
    const keys = [
      { press: 'a', code: 'KeyA', key: 'a' },
      { press: 'Shift+KeyB', code: 'KeyB', key: 'B' },
      { press: 'PageDown', code: 'PageDown', key: 'PageDown' },
      { press: 'Space', code: 'Space', key: ' ' },
      { press: 'Tab', code: 'Tab', key: 'Tab' },
      { press: 'F5', code: 'F5', key: 'F5' },
    ];
    for (const k of keys) {
      const before = (await received(player, 'remote')).length;
      await page.keyboard.press(k.press);
      await waitMessage(player, 'remote', 'the release of ' + k.code,
        (m, i) => i >= before && m.type === 'key' && m.action === 'up' && m.code === k.code);
      const sent = (await inputs(before, 'key')).filter((m) => m.code === k.code);
      assert.deepEqual(sent, [{ type: 'key', action: 'down', code: k.code, key: k.key },
        { type: 'key', action: 'up', code: k.code, key: k.key }]);
    }
    const shift = (await inputs(from, 'key')).filter((m) => m.code === 'ShiftLeft').map((m) => m.action);
    assert.deepEqual(shift, ['down', 'up']);
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('viewer')), true);
    // The page did not reload on F5: the viewer is the one from before.
    assert.equal(await viewer().getAttribute('data-session'), sessionId);
  });

  test('moves are sent at most once per frame, the newest; a drag outside is clamped', async () => {
    const img = await screen().elementHandle();
    const before = (await received(player, 'remote')).length;
    // Thirty moves within one task: one message, with the last position.
    await page.evaluate((e) => {
      const b = e.getBoundingClientRect();
      for (let i = 1; i <= 30; i++)
        e.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, clientX: b.left + b.width * i / 40,
          clientY: b.top + b.height * 0.4 }));
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    }, img);
    // A marker after them: messages keep their order.
    await viewer().focus();
    await page.keyboard.press('KeyZ');
    await waitMessage(player, 'remote', 'the marker', (m, i) => i >= before && m.code === 'KeyZ');
    const moves = await inputs(before, 'pointer');
    assert.equal(moves.length, 1, JSON.stringify(moves));
    assert.ok(near(moves[0].x, 0.75) && near(moves[0].y, 0.4), JSON.stringify(moves));
    assert.equal(moves[0].action, 'move');

    // A drag that leaves the picture: positions clamped to its edges, and the
    // release still reaches the player.
    await screen().scrollIntoViewIfNeeded();
    const box = await screen().boundingBox();
    const from = (await received(player, 'remote')).length;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 40, box.y + box.height + 40, { steps: 4 });
    await page.mouse.up();
    const up = await waitMessage(player, 'remote', 'the release outside',
      (m, i) => i >= from && m.type === 'pointer' && m.action === 'up');
    assert.deepEqual([up.x, up.y, up.button], [0, 1, 0]);
    const last = (await inputs(from, 'pointer')).filter((m) => m.action === 'move').pop();
    assert.deepEqual([last.x, last.y], [0, 1]);
  });

  test('the wheel turns on the player, not on the page', async () => {
    await screen().scrollIntoViewIfNeeded();
    const box = await screen().boundingBox();
    const scrolled = await page.evaluate(() => window.scrollY);
    const before = (await received(player, 'remote')).length;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, 120);
    const w = await waitMessage(player, 'remote', 'the wheel', (m, i) => i >= before && m.type === 'wheel');
    assert.deepEqual(w, { type: 'wheel', deltaY: 120 });
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  });

  test('the refreshes keep the viewer and its socket', async () => {
    await screen().evaluate((e) => { e.__kept = true; });
    for (let i = 0; i < 2; i++)
      await page.waitForResponse((r) => r.url().endsWith('/status'), { timeout: LIMIT_MS });
    assert.equal(await screen().evaluate((e) => e.__kept), true);
    await player.evaluate(() => window.sendPicture('remote', 200, 100, '#2d2'));
    await page.waitForFunction((img) => img.naturalWidth === 200, await screen().elementHandle(), { timeout: LIMIT_MS });
    // The sessions table shows what the relay saw.
    const rowText = await card().locator('table.sessions tr', { hasText: sessionId }).textContent();
    assert.match(rowText, /connected/);
  });

  test('Close viewer closes the operator socket only; the session can be joined again', async () => {
    await viewer().locator('button.rs-close').click();
    assert.equal(await viewer().count(), 0);
    await waitFor('the operator leaving', async () => (await session(sessionId))?.operators === 0);
    const s = await session(sessionId);
    assert.equal(s.playerConnected, true);
    assert.equal(await player.evaluate(() => window.inbox.remote.closed), null);

    const join = card().locator('table.sessions tr', { hasText: sessionId }).locator('button', { hasText: 'Open viewer' });
    await join.click();
    await waitFor('the operator joining again', async () => (await session(sessionId))?.operators === 1);
    await player.evaluate(() => window.sendPicture('remote', 120, 90, '#dd2'));
    await page.waitForFunction((img) => img && img.naturalWidth === 120,
      await screen().elementHandle(), { timeout: LIMIT_MS });
    const protocols = sockets.filter((u) => u.includes('/ws/remote/operator?'));
    assert.equal(protocols.length, 2);
    assert.notEqual(new URL(protocols[0]).searchParams.get('ticket'), new URL(protocols[1]).searchParams.get('ticket'));
  });
});

describe('camera previews and posters', () => {
  let page, player;
  const card = () => page.locator('section.device', { hasText: `(${DEVICE})` });
  const tileOf = (id) => card().locator('.tile').and(page.locator(`[data-camera="${id}"]`));
  const cameras = () => card().locator('.tile').evaluateAll((ts) => ts.map((t) => t.dataset.camera));
  const producerUrl = () => base.replace('http:', 'ws:') + '/ws/producer?' + new URLSearchParams({ token });
  const producerSays = (player, what, pred) => waitMessage(player, 'producer', what, pred);
  const register = (list) => player.evaluate((l) => window.sockets.producer.send(JSON.stringify({ type: 'register', cameras: l })), list);

  before(async () => {
    ({ page } = await adminPage());
    player = await fakePlayer();
  });
  after(async () => { await page?.close(); await player?.close(); });

  test('tiles follow the cameras the player offers; Watch shows its frames, Stop unwatches', async () => {
    await player.evaluate((u) => window.openSocket('producer', u), producerUrl());
    await register(['door', 'caméra-2', HOSTILE]);
    await waitFor('three tiles', async () => (await cameras()).length === 3);
    assert.deepEqual(await cameras(), ['door', 'caméra-2', HOSTILE]);
    assert.match(await card().locator('.previews-status').textContent(), /offers 3 camera/);

    await tileOf('caméra-2').locator('button', { hasText: 'Watch' }).click();
    await producerSays(player, 'watch', (m) => m.type === 'watch' && m.cameraId === 'caméra-2');
    await player.evaluate(() => window.sendPreview('producer', 'door', 100, 50, '#fa0'));
    await player.evaluate(() => window.sendPreview('producer', 'caméra-2', 200, 120, '#0af'));
    const img = await tileOf('caméra-2').locator('img').elementHandle();
    await page.waitForFunction((e) => !e.hidden && e.naturalWidth === 200, img, { timeout: LIMIT_MS });
    await player.evaluate(() => window.sendPreview('producer', 'caméra-2', 180, 120, '#0fa'));
    await page.waitForFunction((e) => e.naturalWidth === 180, img, { timeout: LIMIT_MS });
    assert.match(await tileOf('caméra-2').locator('.muted').textContent(), /^2 frames/);
    // A camera nobody watched here shows no frame.
    assert.equal(await tileOf('door').locator('img').evaluate((e) => e.hidden && !e.getAttribute('src')), true);

    await tileOf('caméra-2').locator('button', { hasText: 'Stop' }).click();
    await producerSays(player, 'unwatch', (m) => m.type === 'unwatch' && m.cameraId === 'caméra-2');
    assert.equal(await tileOf('caméra-2').locator('img').evaluate((e) => e.hidden), true);
    assert.equal(await tileOf('caméra-2').locator('button').textContent(), 'Watch');

    // A new registration drops the cameras no longer offered.
    await register(['door']);
    await waitFor('one tile', async () => (await cameras()).length === 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  test('a watched camera is asked for again after the player reconnects', async () => {
    await tileOf('door').locator('button', { hasText: 'Watch' }).click();
    await producerSays(player, 'watch door', (m) => m.type === 'watch' && m.cameraId === 'door');
    await player.evaluate(() => window.sockets.producer.close());
    await waitFor('the producer gone', async () => /not open/.test(await card().locator('.previews-status').textContent()));
    // The tile stays, its watch standing.
    assert.equal(await tileOf('door').locator('button').textContent(), 'Stop');

    await player.evaluate((u) => window.openSocket('producer', u), producerUrl());
    await register(['door']);
    await producerSays(player, 'watch door again', (m) => m.type === 'watch' && m.cameraId === 'door');
    await player.evaluate(() => window.sendPreview('producer', 'door', 160, 90, '#f0f'));
    await page.waitForFunction((e) => e.naturalWidth === 160, await tileOf('door').locator('img').elementHandle(),
      { timeout: LIMIT_MS });

    // A viewer that goes away stops what it watched.
    await page.close();
    page = null;
    await producerSays(player, 'unwatch door', (m) => m.type === 'unwatch' && m.cameraId === 'door');
  });

  test('Posters show each camera\'s latest snapshot with its time', async () => {
    const jpeg = (w, h) => player.evaluate(([w, h]) => window.jpeg(w, h, '#888')
      .then((b) => btoa(String.fromCharCode(...b))), [w, h]);
    await http('POST', '/player/camera-snapshot', { cameraId: 'door', imageBase64: await jpeg(64, 48) }, token);
    await http('POST', '/player/camera-snapshot', { cameraId: 'lobby', imageBase64: await jpeg(80, 60) }, token);
    await http('POST', '/player/camera-snapshot', { cameraId: 'door', imageBase64: await jpeg(96, 72) }, token);
    const snaps = (await http('GET', '/admin/camera-snapshots?deviceId=' + DEVICE))['camera-snapshots'];
    const latestDoor = snaps.find((s) => s.data.cameraId === 'door');

    await page?.close();
    ({ page } = await adminPage());
    const posters = card().locator('.posters figure');
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('.posters figure img')];
      return imgs.length === 2 && imgs.every((i) => !i.hidden && i.naturalWidth > 0);
    }, null, { timeout: LIMIT_MS });
    const seen = await posters.evaluateAll((fs) => fs.map((f) => [f.dataset.camera, f.querySelector('img').naturalWidth,
      f.querySelector('figcaption').textContent]));
    assert.deepEqual(seen, [['door', 96, 'door · ' + latestDoor.receivedAt],
      ['lobby', 80, 'lobby · ' + snaps.find((s) => s.data.cameraId === 'lobby').receivedAt]]);
  });
});
