// The small admin web page served at "/". It only talks to the /admin/ JSON
// routes. Every text that came from a device (names, health values, command
// results, logs) reaches the page through textContent or as an attribute
// value set from script, never as markup.
#include <string>

namespace ostrel::service {

std::string adminPageHtml() {
  return R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Ostrel local service</title>
<style>
body{font-family:system-ui,Arial,sans-serif;margin:0;background:#0f1419;color:#e6e6e6}
header{padding:12px 20px;background:#17202a;display:flex;gap:16px;align-items:center}
header h1{font-size:18px;margin:0;flex:1}
main{padding:12px 20px;display:grid;gap:16px}
section{background:#17202a;border-radius:8px;padding:12px 16px}
section.device{font-size:13px}
[hidden]{display:none !important}
h2{font-size:15px;margin:0 0 8px;display:flex;gap:12px;align-items:center}
h3{font-size:13px;margin:12px 0 6px;color:#b8c2cc}
table{border-collapse:collapse;width:100%;font-size:13px}
td,th{text-align:left;padding:4px 8px;border-bottom:1px solid #26323f;vertical-align:top}
table.kv td:first-child{color:#8a96a3;white-space:nowrap;width:1%}
button{background:#2563eb;color:#fff;border:0;border-radius:4px;padding:4px 10px;cursor:pointer}
button.danger{background:#b91c1c}
input,select,textarea{background:#0f1419;color:#e6e6e6;border:1px solid #33414f;border-radius:4px;padding:4px}
form.command{display:flex;flex-wrap:wrap;gap:8px;align-items:center;font-size:13px}
form.command .fields{display:contents}
form.command label{display:flex;gap:4px;align-items:center}
.actions{display:flex;gap:8px;align-items:center;margin-bottom:4px}
.code{font-family:monospace;font-size:18px;letter-spacing:2px}
.muted{color:#8a96a3}
.badge{font-size:12px;font-weight:400;padding:2px 8px;border-radius:10px}
.badge.online{background:#14532d;color:#bbf7d0}
.badge.offline{background:#3f1d1d;color:#fecaca}
.split{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:16px}
.report{font-family:monospace;font-size:12px;white-space:pre-wrap;word-break:break-word}
pre.log{max-height:320px;overflow:auto;background:#0b0f13;border:1px solid #26323f;padding:8px;margin:4px 0;
  font-size:12px;white-space:pre-wrap;word-break:break-word}
img.latest{max-width:100%;max-height:320px;display:block;border:1px solid #33414f}
.shots{display:flex;flex-wrap:wrap;gap:8px}
.shots figure{margin:0;font-size:12px}
.shots img{max-width:240px;max-height:140px;display:block;border:1px solid #33414f}
#err{color:#f87171}
</style>
</head>
<body>
<header><h1>Ostrel local service</h1>
<label class="muted">admin key <input id="key" type="password" size="16"></label>
<span id="err"></span></header>
<main>
<section><h2>Pairing codes waiting for approval</h2><table id="pairing"></table></section>
<section><h2>Devices</h2><table id="devices"></table></section>
<section><h2>Builds</h2><table id="builds"></table></section>
<div id="cards" style="display:grid;gap:16px"></div>
<section><h2>Commands</h2>
<h3>Send command to all devices</h3>
<div id="allform"></div>
<h3>Latest commands</h3>
<table id="commands"></table></section>
<section><h2>Screenshots</h2><div id="shots" class="shots"></div></section>
<section><h2>Proof of play</h2><table id="playback"></table></section>
</main>
<script>
'use strict';
// Every command type the player knows, with its payload fields and their JSON
// types. Fields left empty are not sent, so the player applies its default.
const COMMAND_TYPES = {
  "RE_PAIR": {},
  "GET_LOGS": {},
  "SYNC_TIME": {},
  "TEST_RTSP": {"streamUrl": "string"},
  "SCREENSHOT": {},
  "SET_VOLUME": {"volume": "number"},
  "CLEAR_CACHE": {},
  "LIST_CAMERAS": {},
  "TEST_CONTENT": {"durationSeconds": "number", "url": "string"},
  "SCREEN_POWER": {"power": "boolean"},
  "SET_TIMEZONE": {"timezone": "string"},
  "REBOOT_DEVICE": {},
  "UPDATE_PLAYER": {},
  "RESTART_PLAYER": {},
  "CAMERA_SNAPSHOT": {"cameraId": "string", "streamUrl": "string", "deviceName": "string"},
  "REMOTE_SUPPORT_START": {"sessionId": "string", "expiresAt": "string"}
};
const FIELD_HINTS = {
  volume: '0-100', durationSeconds: 'seconds, 20 if empty', url: 'media URL, optional', streamUrl: 'rtsp://…',
  timezone: 'e.g. W. Europe Standard Time', cameraId: 'camera id', deviceName: 'capture device name',
  sessionId: 'empty: start a session here', expiresAt: 'RFC 3339 time'
};

const keyInput = document.getElementById('key');
keyInput.value = localStorage.getItem('ostrelAdminKey') || '';
keyInput.addEventListener('change', () => { localStorage.setItem('ostrelAdminKey', keyInput.value); refresh(); });

function headers(json) {
  const h = {};
  if (keyInput.value) h['X-Admin-Key'] = keyInput.value;
  if (json) h['Content-Type'] = 'application/json';
  return h;
}
async function api(method, path, body) {
  const r = await fetch('/admin/' + path, {method, headers: headers(body !== undefined),
    body: body === undefined ? undefined : JSON.stringify(body)});
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(j.error || (r.status + ' ' + r.statusText));
  return j;
}
// A device id as one path segment ("." and ".." would be folded away).
function seg(id) { return id === '.' || id === '..' ? id.replace(/\./g, '%2E') : encodeURIComponent(id); }
function el(tag, text, attrs) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  Object.assign(e, attrs || {});
  return e;
}
function row(cells) {
  const tr = el('tr');
  for (const c of cells) { const td = el('td'); if (c instanceof Node) td.append(c); else td.textContent = c ?? ''; tr.append(td); }
  return tr;
}
function head(table, names) { table.replaceChildren(row(names)); table.firstChild.querySelectorAll('td').forEach(td => td.style.fontWeight = '600'); }
function button(label, fn, cls) {
  const b = el('button', label, {className: cls || '', type: 'button'});
  b.addEventListener('click', async () => { try { await fn(); refresh(); } catch (e) { showError(e); } });
  return b;
}
function showError(e) { document.getElementById('err').textContent = e ? e.message : ''; }
function show(v) { return v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v); }
function age(s) {
  if (s < 60) return s + ' s';
  if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
  if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
  return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
}
function heartbeatText(d) {
  if (d.heartbeatAgeSeconds === null || d.heartbeatAgeSeconds === undefined) return 'offline · no heartbeat yet';
  return (d.online ? 'online' : 'offline') + ' · last heartbeat ' + age(d.heartbeatAgeSeconds) + ' ago';
}

// The payload of a command form: numbers as numbers, booleans as booleans,
// empty fields left out.
function payloadOf(fields) {
  const payload = {};
  for (const input of fields.querySelectorAll('[data-field]')) {
    const name = input.dataset.field, kind = input.dataset.kind, v = input.value.trim();
    if (kind === 'boolean') { payload[name] = v === 'true'; continue; }
    if (v === '') continue;
    if (kind === 'number') {
      const n = Number(v);
      if (!Number.isFinite(n)) throw new Error(name + ' must be a number');
      payload[name] = n;
    } else payload[name] = v;
  }
  return payload;
}
// A "Send command" form for one device, or for every device when deviceId is null.
function commandForm(deviceId) {
  const form = el('form', null, {className: 'command'});
  const type = el('select');
  for (const t of Object.keys(COMMAND_TYPES)) type.append(el('option', t, {value: t}));
  const fields = el('span', null, {className: 'fields'});
  const note = el('span', null, {className: 'muted'});
  form.append(type, fields, el('button', 'Send', {type: 'submit'}), note);
  const showFields = () => {
    fields.replaceChildren();
    for (const [name, kind] of Object.entries(COMMAND_TYPES[type.value])) {
      let input;
      if (kind === 'boolean') {
        input = el('select');
        input.append(el('option', 'true', {value: 'true'}), el('option', 'false', {value: 'false'}));
      } else {
        input = el('input', null, {type: kind === 'number' ? 'number' : 'text', placeholder: FIELD_HINTS[name] || ''});
        if (kind === 'number') input.step = 'any';
      }
      input.dataset.field = name;
      input.dataset.kind = kind;
      const label = el('label', name);
      label.append(input);
      fields.append(label);
    }
  };
  type.addEventListener('change', () => { note.textContent = ''; showFields(); });
  showFields();
  form.addEventListener('submit', async ev => {
    ev.preventDefault();
    try {
      const payload = payloadOf(fields);
      let reply;
      if (type.value === 'REMOTE_SUPPORT_START' && !payload.sessionId && !payload.expiresAt) {
        // No session given: this service starts one, which queues the command.
        if (deviceId === null) throw new Error('remote support sessions are started one device at a time');
        reply = await api('POST', 'remote-support', {deviceId});
        note.textContent = 'session ' + reply.sessionId + ' queued as ' + reply.commandId;
      } else {
        reply = await api('POST', 'commands', deviceId === null
          ? {all: true, type: type.value, payload} : {deviceId, type: type.value, payload});
        note.textContent = 'queued ' + reply.commands.join(', ');
      }
      refresh();
    } catch (e) { note.textContent = e.message; }
  });
  return form;
}

// One card per device, built once so that a form being filled in survives
// the refreshes; only the parts that show data are replaced.
const cards = new Map();
function card(id) {
  let c = cards.get(id);
  if (c) return c;
  const root = el('section', null, {className: 'device'});
  const title = el('span');
  const badge = el('span', null, {className: 'badge'});
  const h = el('h2');
  h.append(title, badge);
  // The player asks the service for the build offered to it at once.
  const version = el('span', null, {className: 'muted running'});
  const updateNote = el('span', null, {className: 'muted note'});
  const update = el('button', 'Update player', {type: 'button'});
  update.addEventListener('click', async () => {
    updateNote.textContent = '';
    try {
      const reply = await api('POST', 'commands', {deviceId: id, type: 'UPDATE_PLAYER', payload: {}});
      updateNote.textContent = 'queued ' + reply.commands.join(', ');
      refresh();
    } catch (e) { updateNote.textContent = e.message; }
  });
  const actions = el('div', null, {className: 'actions'});
  actions.append(version, update, updateNote);
  const healthTime = el('div', null, {className: 'muted'});
  const health = el('table', null, {className: 'kv'});
  const shotImg = el('img', null, {className: 'latest', alt: 'latest screenshot'});
  shotImg.hidden = true;
  const shotCaption = el('div', null, {className: 'muted'});
  const left = el('div'), right = el('div'), split = el('div', null, {className: 'split'});
  left.append(el('h3', 'Last health report'), healthTime, health);
  right.append(el('h3', 'Latest screenshot'), shotImg, shotCaption);
  split.append(left, right);
  const commands = el('table');
  const logs = el('div');
  root.append(h, actions, split, el('h3', 'Send command'), commandForm(id), el('h3', 'Commands and reports'), commands,
    el('h3', 'Logs'), logs);
  c = {root, title, badge, version, healthTime, health, shotImg, shotCaption, shotId: null, shotUrl: null, commands, logs, logSig: null};
  cards.set(id, c);
  return c;
}
function dropCard(id) {
  const c = cards.get(id);
  if (c.shotUrl) URL.revokeObjectURL(c.shotUrl);
  c.root.remove();
  cards.delete(id);
}
function reportLine(r) {
  let text = (r.receivedAt || '') + ' ' + (r.status || '');
  if (r.error) text += ' · ' + r.error;
  if (r.result && Object.keys(r.result).length) text += ' · ' + JSON.stringify(r.result);
  return el('div', text, {className: 'report'});
}
function fillCard(c, s) {
  c.title.textContent = s.name ? s.name + ' (' + s.id + ')' : s.id;
  c.badge.textContent = heartbeatText(s);
  c.badge.className = 'badge ' + (s.online ? 'online' : 'offline');
  c.version.textContent = s.lastVersion ? 'running ' + s.lastVersion : 'version not reported yet';

  c.health.replaceChildren();
  if (s.health) {
    c.healthTime.textContent = 'received ' + s.health.receivedAt;
    const p = s.health.payload;
    if (p !== null && typeof p === 'object' && !Array.isArray(p))
      for (const [k, v] of Object.entries(p)) c.health.append(row([k, show(v)]));
    else c.health.append(row(['payload', show(p)]));
  } else c.healthTime.textContent = 'no health report yet';

  head(c.commands, ['Created', 'Type', 'Payload', 'Status', 'Reports']);
  for (const cmd of s.commands) {
    const reports = el('div');
    for (const r of cmd.reports) reports.append(reportLine(r));
    c.commands.append(row([cmd.createdAt, cmd.type, JSON.stringify(cmd.payload), cmd.status, reports]));
  }
  if (!s.commands.length) c.commands.append(row(['no commands yet']));

  // Logs are rebuilt only when a new upload came, so that reading one is not
  // interrupted by the refresh.
  const sig = s.logs.map(l => l.id).join('|');
  if (sig !== c.logSig) {
    c.logSig = sig;
    c.logs.replaceChildren();
    s.logs.forEach((l, i) => {
      const d = el('details', null, {open: i === 0});
      d.append(el('summary', l.receivedAt + ' · ' + l.lines + ' lines' +
        (l.truncated ? ' · showing the last ' + l.text.length + ' characters of ' + l.bytes + ' bytes' : '')));
      const pre = el('pre', l.text, {className: 'log'});
      d.append(pre);
      c.logs.append(d);
      pre.scrollTop = pre.scrollHeight;  // the newest lines are at the end
    });
    if (!s.logs.length) c.logs.append(el('div', 'no logs uploaded yet (send GET_LOGS)', {className: 'muted'}));
  }

  const shot = s.screenshot;
  if (!shot) {
    c.shotImg.hidden = true;
    c.shotCaption.textContent = 'no screenshot yet (send SCREENSHOT)';
  } else {
    c.shotCaption.textContent = shot.receivedAt + ' · ' + shot.bytes + ' bytes';
    if (shot.id !== c.shotId) {
      c.shotId = shot.id;
      // Fetched with the admin key, which an <img> address cannot carry.
      fetch(shot.url, {headers: headers(false)}).then(r => r.ok ? r.blob() : null).then(b => {
        if (c.shotId !== shot.id) return;
        if (!b) { c.shotId = null; return; }  // tried again at the next refresh
        if (c.shotUrl) URL.revokeObjectURL(c.shotUrl);
        c.shotUrl = URL.createObjectURL(b);
        c.shotImg.src = c.shotUrl;
        c.shotImg.hidden = false;
      }).catch(() => { if (c.shotId === shot.id) c.shotId = null; });
    }
  }
}

const gallery = new Map();  // screenshot id -> promise of its object URL (null when it could not be fetched)
// One refresh at a time; one asked for meanwhile runs when it ends.
let refreshing = false, again = false;
async function refresh() {
  if (refreshing) { again = true; return; }
  refreshing = true;
  try {
    const [pairing, devices, commands, shots, playback, builds] = await Promise.all([
      api('GET', 'pairing'), api('GET', 'devices'), api('GET', 'commands?limit=50'),
      api('GET', 'screenshots?limit=12'), api('GET', 'playback?limit=50'), api('GET', 'builds')]);
    const statuses = await Promise.all(devices.devices.map(d =>
      api('GET', 'devices/' + seg(d.id) + '/status').catch(() => null)));
    showError(null);
    const pt = document.getElementById('pairing');
    head(pt, ['Code', 'Device', 'Name', 'Expires', '']);
    for (const p of pairing.requests.filter(p => p.status === 'pending'))
      pt.append(row([el('span', p.code, {className: 'code'}), p.deviceId, p.deviceName, p.expiresAt,
        button('Approve', () => api('POST', 'pairing/approve', {code: p.code}))]));
    const dt = document.getElementById('devices');
    head(dt, ['Device', 'Name', 'Status', 'Heartbeat', 'Last seen', 'Version', 'Playlist', 'Player', '']);
    for (const d of devices.devices) {
      const toggle = button(d.playerEnabled ? 'Turn off' : 'Turn on',
        () => api('POST', 'devices/' + seg(d.id), {playerEnabled: !d.playerEnabled}));
      const revoke = d.status === 'paired'
        ? button('Revoke', () => api('POST', 'devices/' + seg(d.id) + '/revoke', {}), 'danger') : '';
      dt.append(row([d.id, d.name, d.status, heartbeatText(d), d.lastSeenAt, d.lastVersion,
        d.playlistId || 'default', toggle, revoke]));
    }
    const bt = document.getElementById('builds');
    head(bt, ['Platform', 'Offered version', 'Size', 'SHA-256', 'Address']);
    for (const b of builds.builds)
      bt.append(row([b.platform, b.version, b.size === null ? '' : b.size + ' bytes',
        el('span', b.sha256, {className: 'report'}), b.url]));
    if (!builds.builds.length)
      bt.append(row(['no build published in ' + builds.dir + ' (ostrel-release publish --builds …)']));
    const holder = document.getElementById('cards');
    const ids = new Set(devices.devices.map(d => d.id));
    for (const id of [...cards.keys()]) if (!ids.has(id)) dropCard(id);
    devices.devices.forEach((d, i) => {
      const c = card(d.id);
      if (c.root.parentNode !== holder) holder.append(c.root);
      if (statuses[i]) fillCard(c, statuses[i]);
    });
    const ct = document.getElementById('commands');
    head(ct, ['Created', 'Device', 'Type', 'Status', 'Last report']);
    for (const c of commands.commands) {
      const last = c.reports.length ? c.reports[c.reports.length - 1] : null;
      ct.append(row([c.createdAt, c.deviceId, c.type, c.status,
        last ? (last.error || JSON.stringify(last.result)) : '']));
    }
    const sd = document.getElementById('shots');
    const shown = new Set();
    sd.replaceChildren();
    for (const s of shots.screenshots) {
      shown.add(s.id);
      const f = el('figure');
      const img = el('img', null, {alt: 'screenshot'});
      if (!gallery.has(s.id))
        gallery.set(s.id, fetch('/admin/screenshots/' + encodeURIComponent(s.id), {headers: headers(false)})
          .then(r => r.ok ? r.blob() : null).then(b => b ? URL.createObjectURL(b) : null).catch(() => null));
      gallery.get(s.id).then(url => { if (url) img.src = url; });
      f.append(img, el('figcaption', s.deviceId + ' · ' + s.receivedAt));
      sd.append(f);
    }
    for (const [id, url] of [...gallery])
      if (!shown.has(id)) { gallery.delete(id); url.then(u => { if (u) URL.revokeObjectURL(u); }); }
    const pb = document.getElementById('playback');
    head(pb, ['Started', 'Device', 'Layout', 'Seconds', 'Source']);
    for (const p of playback.playback)
      pb.append(row([p.data.startedAt, p.deviceId, p.data.layoutId, p.data.durationSeconds, p.data.source]));
  } catch (e) { showError(e); }
  finally {
    refreshing = false;
    if (again) { again = false; refresh(); }
  }
}
document.getElementById('allform').append(commandForm(null));
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)HTML";
}

}  // namespace ostrel::service
