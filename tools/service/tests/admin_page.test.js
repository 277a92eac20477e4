// The admin page in real Chromium against a real service: a device's data is
// shown as text, the "Send command" forms queue payloads with the right JSON
// types, the offered builds are listed, "Update player" queues the update, and
// the detectors' people counts are listed.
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
const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const LOGS = 'line one\n<script>window.__pwned=2</script>\nline three';

let dir, service, base, browser;

async function waitFor(what, fn) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function http(method, p, body, token) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = 'Bearer ' + token;
  const r = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : {};
}

// Pairs a device (the service approves at once) and returns its token.
async function pair(deviceId, deviceName) {
  const req = await http('POST', '/api/pair/request', { deviceId, deviceName, platform: 'windows' });
  const q = new URLSearchParams({ deviceId, pairingCode: req.pairingCode, requestSecret: req.requestSecret });
  const st = await http('GET', '/api/pair/status?' + q);
  assert.equal(st.status, 'approved');
  return st.token;
}

before(async () => {
  const bin = process.env.OSTREL_SERVICE_BIN;
  assert.ok(bin && fs.existsSync(bin), 'OSTREL_SERVICE_BIN must name the built ostrel-service');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-admin-page-'));
  const portFile = path.join(dir, 'port');
  // Published builds as the release tool lays them out; the Linux one with a
  // version that must stay text.
  const builds = path.join(dir, 'builds');
  const manifest = (platform, version, size) => {
    fs.mkdirSync(path.join(builds, platform), { recursive: true });
    fs.writeFileSync(path.join(builds, platform, 'manifest.json'), JSON.stringify({
      updateAvailable: true, version, latestVersion: version, url: `/builds/${platform}/ostrel-player-x`,
      sha256: 'a'.repeat(64), signature: 'b'.repeat(128), mandatory: false, notes: '', platform, size }));
  };
  manifest('windows-amd64', '2.5.1', 12345);
  manifest('linux-amd64', HOSTILE, 99);
  service = spawn(bin, ['--port', '0', '--port-file', portFile, '--data', path.join(dir, 'data'), '--auto-approve',
    '--builds', builds], { stdio: ['ignore', 'inherit', 'inherit'] });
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

describe('admin page', () => {
  let token, page;

  before(async () => {
    token = await pair('screen-1', 'Lobby ' + HOSTILE);
    await pair('screen-2', 'Quiet screen');
    await http('POST', '/api/device/heartbeat', {}, token);
    await http('POST', '/player/health', { version: '0.2.119', cpuPercent: 12.5, memPercent: null,
      screenPower: true, resolution: HOSTILE }, token);
    const q = await http('POST', '/admin/commands', { deviceId: 'screen-1', type: 'SET_VOLUME', payload: { volume: 40 } });
    await http('POST', `/player/commands/${q.commands[0]}/report`,
      { status: 'FAILED', result: { volume: 40 }, error: HOSTILE }, token);
    await http('POST', '/player/logs', { text: LOGS }, token);

    page = await browser.newPage();
    // A real JPEG, drawn by the browser itself.
    await page.goto('about:blank');
    const jpeg = await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = '#c03';
      g.fillRect(0, 0, 64, 48);
      return c.toDataURL('image/jpeg').split(',')[1];
    });
    await http('POST', '/player/screenshot', { imageBase64: jpeg, contentType: 'image/jpeg' }, token);
    await page.goto(base + '/');
  });

  after(async () => { await page?.close(); });

  const card = (id) => page.locator('section.device', { hasText: `(${id})` });

  test('shows status, health, reports, logs and screenshot, device texts as text', async () => {
    await page.waitForFunction(() => {
      const img = document.querySelector('section.device img.latest');
      return img && !img.hidden && img.naturalWidth > 0;
    }, null, { timeout: LIMIT_MS });
    const c = card('screen-1');
    const seen = await c.evaluate((root) => ({
      title: root.querySelector('h2 span').textContent,
      badge: root.querySelector('.badge').textContent,
      health: [...root.querySelectorAll('table.kv tr')].map((tr) => [...tr.cells].map((td) => td.textContent)),
      reports: [...root.querySelectorAll('.report')].map((e) => e.textContent),
      logs: root.querySelector('pre.log')?.textContent,
      shot: root.querySelector('img.latest').naturalWidth,
    }));
    assert.equal(seen.title, `Lobby ${HOSTILE} (screen-1)`);
    assert.match(seen.badge, /^online · last heartbeat \d+ s ago$/);
    assert.deepEqual(seen.health.find((r) => r[0] === 'resolution'), ['resolution', HOSTILE]);
    assert.deepEqual(seen.health.find((r) => r[0] === 'memPercent'), ['memPercent', 'null']);
    assert.equal(seen.reports.length, 1);
    assert.match(seen.reports[0], /FAILED/);
    assert.ok(seen.reports[0].includes(HOSTILE), seen.reports[0]);
    assert.equal(seen.logs, LOGS);
    assert.equal(seen.shot, 64);

    // None of it became markup.
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.locator('main script').count(), 0);

    assert.equal(await card('screen-2').locator('.badge').textContent(), 'offline · no heartbeat yet');
  });

  test('the type selector offers every command type', async () => {
    const types = await card('screen-1').locator('form.command select').first()
      .evaluate((s) => [...s.options].map((o) => o.value));
    assert.deepEqual(types, ['RE_PAIR', 'GET_LOGS', 'SYNC_TIME', 'TEST_RTSP', 'SCREENSHOT', 'SET_VOLUME',
      'CLEAR_CACHE', 'LIST_CAMERAS', 'TEST_CONTENT', 'SCREEN_POWER', 'SET_TIMEZONE', 'REBOOT_DEVICE',
      'UPDATE_PLAYER', 'RESTART_PLAYER', 'CAMERA_SNAPSHOT', 'REMOTE_SUPPORT_START']);
  });

  // Fills one device's form and sends it; resolves to the queued command.
  async function send(type, fields) {
    const form = card('screen-1').locator('form.command');
    await form.locator('select').first().selectOption(type);
    for (const [name, value] of Object.entries(fields)) {
      const input = form.locator(`[data-field="${name}"]`);
      if (await input.evaluate((e) => e.tagName === 'SELECT')) await input.selectOption(value);
      else await input.fill(value);
    }
    const note = form.locator('span.muted');
    await note.evaluate((e) => { e.textContent = ''; });
    await form.locator('button[type=submit]').click();
    await page.waitForFunction((e) => e.textContent !== '', await note.elementHandle(), { timeout: LIMIT_MS });
    const text = await note.textContent();
    const m = /^queued (cmd-\S+)$/.exec(text);
    assert.ok(m, text);
    return http('GET', '/admin/commands/' + encodeURIComponent(m[1]));
  }

  test('forms queue payloads with numbers, booleans and strings', async () => {
    const cases = [
      { type: 'SET_VOLUME', fields: { volume: '33.9' }, payload: { volume: 33.9 } },
      { type: 'SET_VOLUME', fields: { volume: '' }, payload: {} },
      { type: 'SCREEN_POWER', fields: { power: 'false' }, payload: { power: false } },
      { type: 'SCREEN_POWER', fields: { power: 'true' }, payload: { power: true } },
      { type: 'TEST_CONTENT', fields: { durationSeconds: '15', url: 'http://x/a.mp4' },
        payload: { durationSeconds: 15, url: 'http://x/a.mp4' } },
      { type: 'TEST_RTSP', fields: { streamUrl: 'rtsp://10.0.0.9/1' }, payload: { streamUrl: 'rtsp://10.0.0.9/1' } },
      { type: 'SET_TIMEZONE', fields: { timezone: 'W. Europe Standard Time' },
        payload: { timezone: 'W. Europe Standard Time' } },
      { type: 'CAMERA_SNAPSHOT', fields: { cameraId: 'cam-1', deviceName: 'USB Camera' },
        payload: { cameraId: 'cam-1', deviceName: 'USB Camera' } },
      { type: 'REMOTE_SUPPORT_START', fields: { sessionId: 's-1', expiresAt: '2030-01-01T00:00:00Z' },
        payload: { sessionId: 's-1', expiresAt: '2030-01-01T00:00:00Z' } },
      { type: 'REBOOT_DEVICE', fields: {}, payload: {} },
    ];
    for (const c of cases) {
      const cmd = await send(c.type, c.fields);
      assert.equal(cmd.type, c.type);
      assert.equal(cmd.deviceId, 'screen-1');
      assert.deepEqual(cmd.payload, c.payload, c.type);
    }
  });

  test('remote support without a session starts one on the service', async () => {
    const form = card('screen-1').locator('form.command');
    await form.locator('select').first().selectOption('REMOTE_SUPPORT_START');
    await form.locator('button[type=submit]').click();
    await page.waitForFunction((e) => /^session /.test(e.textContent),
      await form.locator('span.muted').elementHandle(), { timeout: LIMIT_MS });
    const sessions = (await http('GET', '/admin/remote-support')).sessions;
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].deviceId, 'screen-1');
  });

  test('a value being typed survives the refreshes', async () => {
    const form = card('screen-1').locator('form.command');
    await form.locator('select').first().selectOption('SET_VOLUME');
    await form.locator('[data-field="volume"]').fill('77');
    for (let i = 0; i < 2; i++)
      await page.waitForResponse((r) => r.url().endsWith('/status'), { timeout: LIMIT_MS });
    assert.equal(await form.locator('[data-field="volume"]').inputValue(), '77');
  });

  test('the Builds section shows the version offered per platform', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#builds tr').length === 3, null, { timeout: LIMIT_MS });
    const rows = await page.locator('#builds tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows[1], ['linux-amd64', HOSTILE, '99 bytes', 'a'.repeat(64), base + '/builds/linux-amd64/ostrel-player-x']);
    assert.deepEqual(rows[2], ['windows-amd64', '2.5.1', '12345 bytes', 'a'.repeat(64),
      base + '/builds/windows-amd64/ostrel-player-x']);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    // Beside each device, the version it runs.
    assert.equal(await card('screen-1').locator('.actions .running').textContent(), 'running 0.2.119');
    assert.equal(await card('screen-2').locator('.actions .running').textContent(), 'version not reported yet');
  });

  test('the People counts section shows the newest count per camera, as text', async () => {
    await http('POST', '/player/vision/counts', { cameraId: 'door', count: 3, at: '2026-03-01T09:00:00Z' }, token);
    await http('POST', '/player/vision/counts', { cameraId: 'door', count: 4, at: '2026-03-01T09:00:10Z' }, token);
    await http('POST', '/player/vision/counts', { cameraId: HOSTILE, count: 0, at: '2026-03-01T09:00:10Z' }, token);
    await page.waitForFunction(() => document.querySelectorAll('#counts tr').length === 3, null, { timeout: LIMIT_MS });
    const rows = await page.locator('#counts tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    const door = rows.find((r) => r[1] === 'door');
    assert.deepEqual(door.slice(0, 4), ['screen-1', 'door', '4', '2026-03-01T09:00:10Z']);
    assert.ok(rows.some((r) => r[1] === HOSTILE && r[2] === '0'), JSON.stringify(rows));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
  });

  test('Update player queues UPDATE_PLAYER for that device only', async () => {
    const c = card('screen-2');
    await c.locator('.actions button', { hasText: 'Update player' }).click();
    const note = c.locator('.actions .note');
    await page.waitForFunction((e) => e.textContent !== '', await note.elementHandle(), { timeout: LIMIT_MS });
    const m = /^queued (cmd-\S+)$/.exec(await note.textContent());
    assert.ok(m, await note.textContent());
    const cmd = await http('GET', '/admin/commands/' + encodeURIComponent(m[1]));
    assert.equal(cmd.type, 'UPDATE_PLAYER');
    assert.equal(cmd.deviceId, 'screen-2');
    assert.deepEqual(cmd.payload, {});
    const updates = (await http('GET', '/admin/commands?status=PENDING')).commands.filter((x) => x.type === 'UPDATE_PLAYER');
    assert.deepEqual(updates.map((x) => x.deviceId), ['screen-2']);
  });

  test('the all-devices form queues one command per device', async () => {
    const form = page.locator('#allform form.command');
    await form.locator('select').first().selectOption('GET_LOGS');
    await form.locator('button[type=submit]').click();
    const note = form.locator('span.muted');
    await page.waitForFunction((e) => e.textContent !== '', await note.elementHandle(), { timeout: LIMIT_MS });
    assert.match(await note.textContent(), /^queued cmd-\S+, cmd-\S+$/);
    const logs = (await http('GET', '/admin/commands?status=PENDING')).commands.filter((c) => c.type === 'GET_LOGS');
    assert.deepEqual(logs.map((c) => c.deviceId).sort(), ['screen-1', 'screen-2']);
  });
});
