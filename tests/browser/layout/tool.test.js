// The ostrel-layout command line: what it writes, how it warns about an asset
// file that does not exist, and how it refuses bad input (exit 1) and bad
// usage (exit 2) with a clear message.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { workDir } = require('../lib/browser.js');

const tool = process.env.OSTREL_LAYOUT_TOOL;

// A pattern matching s as written.
function literal(s) {
  return new RegExp(s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
}

function run(args, cwd) {
  const r = spawnSync(tool, args, { encoding: 'utf8', cwd });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

test('renders a service reply or a bare record, with assets and hls.min.js beside the page', () => {
  const dir = workDir('tool');
  const img = path.join(dir, 'poster.png');
  fs.writeFileSync(img, 'png');
  const record = { id: 'L1', canvasWidth: 640, canvasHeight: 360, pages: [{ orderIndex: 0, durationSec: 5, widgets: [
    { type: 'MEDIA', x: 0, y: 0, width: 10, height: 10, zIndex: 0, configJson: { assetId: 'a1' } },
    { type: 'IPTV', x: 0, y: 0, width: 10, height: 10, zIndex: 1, configJson: { url: 'http://x/s.m3u8' } }] }] };
  for (const [name, body] of [['bare', record], ['reply', { layout: record }]]) {
    fs.writeFileSync(path.join(dir, `${name}.json`), JSON.stringify(body));
    const out = path.join(dir, name, 'page.html');
    const r = run([path.join(dir, `${name}.json`), out, '--asset', `a1=${img}`]);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /^ostrel-layout: wrote .*page\.html\n$/);
    const html = fs.readFileSync(out, 'utf8');
    assert.ok(html.includes(`<img src="file://${img}" alt="media"`), name);
    assert.ok(html.includes('<div id="canvas" style="width:640px;height:360px;">'), name);
    assert.ok(fs.statSync(path.join(dir, name, 'hls.min.js')).size > 100000, name);
  }
});

test('an asset file that does not exist gets one warning, and the page still refers to its cleaned path', () => {
  // The real path: the tool reports the working folder as the system does.
  const dir = fs.realpathSync(workDir('tool-missing'));
  const here = path.join(dir, 'here.png');
  fs.writeFileSync(here, 'png');
  const record = { canvasWidth: 64, canvasHeight: 36, pages: [{ orderIndex: 0, durationSec: 5, widgets: [
    { type: 'MEDIA', x: 0, y: 0, width: 10, height: 10, zIndex: 0, configJson: { assetId: 'gone' } },
    { type: 'MEDIA', x: 0, y: 0, width: 10, height: 10, zIndex: 1, configJson: { assetId: 'here' } }] }] };
  const layout = path.join(dir, 'layout.json');
  fs.writeFileSync(layout, JSON.stringify(record));
  const cases = [
    { name: 'relative', arg: 'media/./old/../gone.png', want: path.join(dir, 'media', 'gone.png') },
    { name: 'absolute', arg: `${dir}//media/../gone two.png/`, want: path.join(dir, 'gone two.png') },
    { name: 'under a file', arg: `${here}/x.png`, want: `${here}/x.png` },
  ];
  for (const c of cases) {
    const out = path.join(dir, c.name, 'page.html');
    const r = run([layout, out, '--asset', `gone=${c.arg}`, '--asset', `here=${here}`], dir);
    assert.equal(r.code, 0, `${c.name}: ${r.err}`);
    assert.equal(r.err, `ostrel-layout: asset gone: ${c.want} does not exist (the page refers to it anyway)\n`, c.name);
    assert.match(r.out, /^ostrel-layout: wrote .*page\.html\n$/, c.name);
    const html = fs.readFileSync(out, 'utf8');
    assert.ok(html.includes(`<img src="file://${c.want}" alt="media"`), `${c.name}: ${html}`);
    assert.ok(html.includes(`<img src="file://${here}" alt="media"`), c.name);
  }
});

test('bad input exits 1 and bad usage exits 2, each with a clear message', () => {
  const dir = workDir('tool-bad');
  const good = path.join(dir, 'good.json');
  fs.writeFileSync(good, JSON.stringify({ canvasWidth: 1, canvasHeight: 1, pages: [] }));
  const cases = [
    { name: 'not JSON', file: ['broken.json', '{"pages": ['], code: 1, msg: /broken\.json: not valid JSON/ },
    { name: 'not an object', file: ['list.json', '[1,2]'], code: 1, msg: /expected a layout object/ },
    { name: 'pages not a list', file: ['pages.json', '{"pages": 3}'], code: 1, msg: /"pages" is not a list/ },
    { name: 'layout not an object', file: ['wrap.json', '{"layout": "x"}'], code: 1, msg: /"layout" is not an object/ },
    { name: 'missing file', args: [path.join(dir, 'nope.json'), path.join(dir, 'o.html')], code: 1, msg: /nope\.json/ },
    { name: 'asset is a folder', args: [good, path.join(dir, 'o.html'), '--asset', `a=${dir}/./`], code: 1, msg: literal(`asset a: ${dir} is not a readable file`) },
    { name: 'unwritable output', args: [good, path.join(good, 'o.html')], code: 1, msg: /^ostrel-layout: write / },
    { name: 'no arguments', args: [], code: 2, msg: /usage: ostrel-layout LAYOUT\.json OUTPUT\.html/ },
    { name: 'one argument', args: [good], code: 2, msg: /expected LAYOUT\.json and OUTPUT\.html/ },
    { name: 'asset without path', args: [good, 'o.html', '--asset', 'a1'], code: 2, msg: /--asset needs ID=PATH/ },
    { name: 'asset last', args: [good, 'o.html', '--asset'], code: 2, msg: /--asset needs ID=PATH/ },
    { name: 'unknown option', args: [good, 'o.html', '--fast'], code: 2, msg: /unknown option --fast/ },
  ];
  for (const c of cases) {
    let args = c.args;
    if (c.file) {
      fs.writeFileSync(path.join(dir, c.file[0]), c.file[1]);
      args = [path.join(dir, c.file[0]), path.join(dir, 'o.html')];
    }
    const r = run(args);
    assert.equal(r.code, c.code, `${c.name}: ${r.err}`);
    assert.match(r.err, c.msg, c.name);
    assert.equal(r.err.trim().split('\n')[0].startsWith('ostrel-layout: '), true, c.name);
  }
  assert.equal(fs.existsSync(path.join(dir, 'o.html')), false);
});
