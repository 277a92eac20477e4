// Script smuggled into any text setting of any widget, or into what a feed
// or the weather service answers, must never run in the page.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { launch, workDir, renderLayout, fileUrl, widget } = require('../lib/browser.js');

// Each payload tries to set window.__pwned through a different way out of
// its context: element content, attributes, script literals, style, URLs.
const PAYLOADS = [
  '<img src=x onerror="window.__pwned=1">',
  '"><img src=x onerror=window.__pwned=1>',
  "'><svg onload=window.__pwned=1>",
  '</script><script>window.__pwned=1</script>',
  '</style><script>window.__pwned=1</script>',
  'javascript:window.__pwned=1',
  ' JaVaScRiPt:window.__pwned=1',
  'data:text/html,<script>parent.__pwned=1</script>',
  '\u2028window.__pwned=1;//\u2029',
  '\\";window.__pwned=1;//',
  "x');}window.__pwned=1;{('",
  'x\n}</style><script>window.__pwned=1</script>',
];

let browser;
let server;
let base;
let current = PAYLOADS[0];
before(async () => {
  browser = await launch();
  // A feed and a weather service whose answers carry the payload too.
  server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;');
    if (u.pathname === '/feed') {
      res.writeHead(200, { 'content-type': 'application/rss+xml' });
      res.end(`<rss><channel><item><title>${esc(current)}</title></item><item><title><![CDATA[${current.replace(/]]>/g, '')}]]></title></item></channel></rss>`);
    } else if (u.pathname === '/v1/search') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ results: [{ name: current, admin1: current + '!', country: 'X', latitude: 1, longitude: 2 }] }));
    } else if (u.pathname === '/v1/forecast') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ current: { temperature_2m: 20, apparent_temperature: 19, relative_humidity_2m: 50, weather_code: 3, is_day: 1 } }));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  await browser?.close();
  server?.close();
});

// Every text setting of every widget type carries the payload.
function hostileWidgets(p, feedUrl) {
  const all = (keys, extra = {}) => Object.fromEntries([...keys.map((k) => [k, p]), ...Object.entries(extra)]);
  const specs = [
    ['TEXT', all(['text', 'color', 'fontFamily', 'background', 'align'], { fontAssetId: 'font1' })],
    ['TEXT', all(['text', 'fontFamily'], { fontAssetId: 'font1', bold: p, fontSize: p })],
    ['CLOCK', all(['format', 'color', 'fontFamily', 'timezone'])],
    ['CLOCK', { format: 'other', timezone: p }],
    ['MEDIA', all(['assetId', 'mediaType', 'fit'])],
    ['MEDIA', all(['mediaType', 'fit'], { assetId: 'img1' })],
    ['WEBPAGE', all(['url'])],
    ['SHAPE', all(['kind', 'fill', 'stroke'])],
    ['SHAPE', all(['fill'], { kind: 'LINE' })],
    ['ICON', all(['viewBox', 'color', 'badgeColor'], { badge: true, elements: [
      { tag: 'path', attrs: { d: p, fill: p, onload: p, style: p, href: p, transform: p } },
      { tag: 'script', attrs: { d: p } }, { tag: p, attrs: {} }] })],
    ['QRCODE', all(['qrPath', 'qrViewBox', 'color', 'background', 'label', 'labelColor'])],
    ['QRCODE', all(['qrViewBox', 'color', 'background'])],
    ['IPTV', all(['stream_url', 'type', 'fallback'])],
    ['IPTV', all(['url', 'fallback'], { type: 'RTSP' })],
    ['IPTV', { fallback: 'http://127.0.0.1:1/' + p }],
    ['RSS', { url: feedUrl }],
    ['RSS', all(['url'])],
    ['WEATHER', all(['location', 'units', 'color', 'background', 'style'], { showFeelsLike: true, showHumidity: true })],
    ['WEATHER', { city: p, latitude: 1, longitude: 2 }],
    [p, all(['text'])],
  ];
  return specs.map(([type, cfg], i) => widget(type, cfg, { x: (i % 5) * 200, y: Math.floor(i / 5) * 200, width: 190, height: 190, zIndex: i }));
}

test('no text setting of any widget can run script', async () => {
  const dir = workDir('hostile');
  const font = path.join(dir, "font'<1>.woff2");
  const img = path.join(dir, 'img".png');
  fs.writeFileSync(font, 'not a font');
  fs.writeFileSync(img, 'not an image');
  for (const [i, p] of PAYLOADS.entries()) {
    current = p;
    const html = await renderLayout(dir, `hostile${i}`, { canvasWidth: 1000, canvasHeight: 1000,
      pages: [{ orderIndex: 0, durationSec: 1, widgets: hostileWidgets(p, `${base}/feed`) },
        { orderIndex: 1, durationSec: 1, widgets: hostileWidgets(p, `${base}/feed`) }] },
    { font1: font, img1: img }, ['--forecast-base', base, '--geocoding-base', base]);
    const page = await browser.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    await page.clock.install();
    await page.goto(fileUrl(html));
    await page.clock.runFor(15000);  // rotation, clocks, IPTV retries
    await sleep(300);
    const state = await page.evaluate(() => ({
      pwned: window.__pwned,
      frames: Array.from(document.querySelectorAll('iframe')).map((f) => f.getAttribute('src')),
      handlers: Array.from(document.querySelectorAll('*')).flatMap((e) => Array.from(e.attributes)
        .filter((a) => a.name.startsWith('on')).map((a) => `${e.tagName}.${a.name}`)),
      injectedScripts: Array.from(document.querySelectorAll('script')).filter((s) => /^\s*window\.__pwned/.test(s.textContent)).length,
      texts: Array.from(document.querySelectorAll('.tw')).map((e) => e.textContent),
      feed: document.querySelector('ul li') ? document.querySelector('ul li').textContent : null,
      weather: document.body.innerText.includes('Weather data'),
    }));
    const frameChildren = await Promise.all(page.frames().slice(1).map((f) => f.evaluate(() => parent.__pwned).catch(() => undefined)));
    assert.equal(state.pwned, undefined, `payload ${i} ran: ${JSON.stringify(p)}`);
    assert.deepEqual(frameChildren.filter((v) => v !== undefined), [], `payload ${i} ran in a frame`);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(state.handlers, [], `payload ${i} made event handlers`);
    assert.equal(state.injectedScripts, 0);
    for (const src of state.frames) assert.ok(src === 'about:blank' || /^https?:/i.test(src), `frame ${src}`);
    // The text shows as text, and the feed and the weather card did load.
    assert.ok(state.texts.includes(p), `payload ${i} shown literally`);
    const squash = (t) => t.replace(/\s+/g, ' ').trim();
    assert.equal(squash(state.feed ?? ''), squash(`\u2022 ${p}`));
    assert.ok(state.weather);
    await page.close();
  }
});
