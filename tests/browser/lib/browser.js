// Shared helpers of the browser tests: Chromium through playwright-core,
// layout pages generated with the ostrel-layout tool, and a scratch folder.
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const execFileAsync = promisify(execFile);

const nodeModules = process.env.OSTREL_NODE_MODULES || path.resolve(__dirname, '../../../node_modules');
const { chromium } = require(path.join(nodeModules, 'playwright-core'));

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

async function launch() {
  return chromium.launch({
    executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

function workDir(name) {
  const base = process.env.OSTREL_BROWSER_WORK || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, `${name}-`));
}

function layoutTool() {
  const tool = process.env.OSTREL_LAYOUT_TOOL;
  if (!tool || !fs.existsSync(tool)) throw new Error('OSTREL_LAYOUT_TOOL must name the built ostrel-layout tool');
  return tool;
}

// Writes the layout record to dir and renders it; resolves to the page's
// path. Asynchronous, so servers of the calling test keep answering the tool.
// extraArgs replace the default --no-wait (feed and weather widgets then
// show what their services answered).
async function renderLayout(dir, name, layout, assets = {}, extraArgs = ['--no-wait']) {
  const json = path.join(dir, `${name}.json`);
  const html = path.join(dir, `${name}.html`);
  fs.writeFileSync(json, JSON.stringify(layout));
  const args = [json, html, ...extraArgs];
  for (const [id, p] of Object.entries(assets)) args.push('--asset', `${id}=${p}`);
  await execFileAsync(layoutTool(), args);
  return html;
}

function fileUrl(p) {
  return 'file://' + path.resolve(p);
}

// A widget record with its position and settings.
function widget(type, cfg = {}, box = {}) {
  return { id: `w-${type}`, type, x: box.x ?? 0, y: box.y ?? 0, width: box.width ?? 400, height: box.height ?? 200,
    zIndex: box.zIndex ?? 0, configJson: cfg };
}

module.exports = { launch, workDir, renderLayout, fileUrl, widget };
