// The small admin web page served at "/". It only talks to the /admin/ JSON
// routes; every text that came from a device is inserted as text, never as
// markup.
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
h2{font-size:15px;margin:0 0 8px}
table{border-collapse:collapse;width:100%;font-size:13px}
td,th{text-align:left;padding:4px 8px;border-bottom:1px solid #26323f;vertical-align:top}
button{background:#2563eb;color:#fff;border:0;border-radius:4px;padding:4px 10px;cursor:pointer}
button.danger{background:#b91c1c}
input,select,textarea{background:#0f1419;color:#e6e6e6;border:1px solid #33414f;border-radius:4px;padding:4px}
.code{font-family:monospace;font-size:18px;letter-spacing:2px}
.muted{color:#8a96a3}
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
<section><h2>Queue a command</h2>
<form id="cmdform">
<select id="cmddevice"></select>
<select id="cmdtype">
<option>SCREENSHOT</option><option>GET_LOGS</option><option>TEST_CONTENT</option><option>SET_VOLUME</option>
<option>SCREEN_POWER</option><option>SET_TIMEZONE</option><option>SYNC_TIME</option><option>CLEAR_CACHE</option>
<option>LIST_CAMERAS</option><option>TEST_RTSP</option><option>CAMERA_SNAPSHOT</option><option>UPDATE_PLAYER</option>
<option>RESTART_PLAYER</option><option>REBOOT_DEVICE</option><option>RE_PAIR</option>
</select>
<input id="cmdpayload" size="40" placeholder='payload, e.g. {"volume":40}'>
<button>Queue</button>
</form>
<table id="commands"></table></section>
<section><h2>Screenshots</h2><div id="shots" class="shots"></div></section>
<section><h2>Proof of play</h2><table id="playback"></table></section>
</main>
<script>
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
  const b = el('button', label, {className: cls || ''});
  b.addEventListener('click', async () => { try { await fn(); refresh(); } catch (e) { showError(e); } });
  return b;
}
function showError(e) { document.getElementById('err').textContent = e ? e.message : ''; }

async function refresh() {
  try {
    const [pairing, devices, commands, shots, playback] = await Promise.all([
      api('GET', 'pairing'), api('GET', 'devices'), api('GET', 'commands?limit=50'),
      api('GET', 'screenshots?limit=12'), api('GET', 'playback?limit=50')]);
    showError(null);
    const pt = document.getElementById('pairing');
    head(pt, ['Code', 'Device', 'Name', 'Expires', '']);
    for (const p of pairing.requests.filter(p => p.status === 'pending'))
      pt.append(row([el('span', p.code, {className: 'code'}), p.deviceId, p.deviceName, p.expiresAt,
        button('Approve', () => api('POST', 'pairing/approve', {code: p.code}))]));
    const dt = document.getElementById('devices');
    head(dt, ['Device', 'Name', 'Status', 'Last seen', 'Version', 'Playlist', 'Player', '']);
    const sel = document.getElementById('cmddevice');
    const chosen = sel.value;
    sel.replaceChildren(el('option', 'all devices', {value: 'all'}));
    for (const d of devices.devices) {
      sel.append(el('option', d.name ? d.name + ' (' + d.id + ')' : d.id, {value: d.id}));
      const toggle = button(d.playerEnabled ? 'Turn off' : 'Turn on',
        () => api('POST', 'devices/' + encodeURIComponent(d.id), {playerEnabled: !d.playerEnabled}));
      const revoke = d.status === 'paired'
        ? button('Revoke', () => api('POST', 'devices/' + encodeURIComponent(d.id) + '/revoke', {}), 'danger') : '';
      dt.append(row([d.id, d.name, d.status + (d.online ? ', online' : ''), d.lastSeenAt, d.lastVersion,
        d.playlistId || 'default', toggle, revoke]));
    }
    if ([...sel.options].some(o => o.value === chosen)) sel.value = chosen;
    const ct = document.getElementById('commands');
    head(ct, ['Created', 'Device', 'Type', 'Status', 'Last report']);
    for (const c of commands.commands) {
      const last = c.reports.length ? c.reports[c.reports.length - 1] : null;
      ct.append(row([c.createdAt, c.deviceId, c.type, c.status,
        last ? (last.error || JSON.stringify(last.result)) : '']));
    }
    const sd = document.getElementById('shots');
    sd.replaceChildren();
    for (const s of shots.screenshots) {
      const f = el('figure');
      const img = el('img', null, {alt: 'screenshot'});
      fetch('/admin/screenshots/' + encodeURIComponent(s.id), {headers: headers(false)})
        .then(r => r.blob()).then(b => { img.src = URL.createObjectURL(b); });
      f.append(img, el('figcaption', s.deviceId + ' · ' + s.receivedAt));
      sd.append(f);
    }
    const pb = document.getElementById('playback');
    head(pb, ['Started', 'Device', 'Layout', 'Seconds', 'Source']);
    for (const p of playback.playback)
      pb.append(row([p.data.startedAt, p.deviceId, p.data.layoutId, p.data.durationSeconds, p.data.source]));
  } catch (e) { showError(e); }
}
document.getElementById('cmdform').addEventListener('submit', async ev => {
  ev.preventDefault();
  try {
    const text = document.getElementById('cmdpayload').value.trim();
    const payload = text ? JSON.parse(text) : {};
    const deviceId = document.getElementById('cmddevice').value;
    await api('POST', 'commands', deviceId === 'all'
      ? {all: true, type: document.getElementById('cmdtype').value, payload}
      : {deviceId, type: document.getElementById('cmdtype').value, payload});
    refresh();
  } catch (e) { showError(e); }
});
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)HTML";
}

}  // namespace ostrel::service
