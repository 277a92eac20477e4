// Text fitting in Chromium: wrapped and multi-line text shrinks until every
// line lies inside its box, whatever the alignment; text that fits keeps its
// size; text that cannot fit stops at 8px.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, workDir, renderLayout, fileUrl, widget } = require('../lib/browser.js');

let browser;
let dir;
before(async () => {
  browser = await launch();
  dir = workDir('layout-fit');
});
after(async () => {
  await browser?.close();
});

// A 1000x1000 canvas in a window of the same size: drawn at scale 1, and the
// boxes' 2% padding is 20px on every side.
const CANVAS = 1000;

async function open(name, pages, { clock = false } = {}) {
  const html = await renderLayout(dir, name, { canvasWidth: CANVAS, canvasHeight: CANVAS, pages });
  const context = await browser.newContext({ viewport: { width: CANVAS, height: CANVAS } });
  const page = await context.newPage();
  if (clock) {
    // Installed well before the pause point, which a loaded machine may reach late.
    const start = new Date('2024-03-10T12:00:00Z');
    await page.clock.install({ time: new Date(start.getTime() - 10 * 60 * 1000) });
    await page.clock.pauseAt(start);
  }
  await page.goto(fileUrl(html));
  return { page, context };
}

function onePage(widgets) {
  return [{ orderIndex: 0, durationSec: 10, widgets }];
}

// Where the text of the idx-th text box lies against the box: its size, the
// rectangles of its lines and of its span, the box and its content area, and
// whether one more pixel would still keep the text within the content area.
async function measure(page, idx) {
  return page.evaluate((i) => {
    const box = document.querySelectorAll('.text-widget')[i];
    const span = box.querySelector('.tw');
    const rect = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
    const range = document.createRange();
    range.selectNodeContents(span);
    const cs = getComputedStyle(box);
    const b = box.getBoundingClientRect();
    const content = {
      left: b.left + parseFloat(cs.paddingLeft), top: b.top + parseFloat(cs.paddingTop),
      right: b.right - parseFloat(cs.paddingRight), bottom: b.bottom - parseFloat(cs.paddingBottom),
    };
    const size = parseFloat(box.style.fontSize);
    const fitsAt = (s) => {
      const before = box.style.fontSize;
      box.style.fontSize = s + 'px';
      const r = document.createRange();
      r.selectNodeContents(span);
      const ok = Array.from(r.getClientRects()).every((q) => q.left >= content.left - 1 && q.right <= content.right + 1
        && q.top >= content.top - 1 && q.bottom <= content.bottom + 1);
      box.style.fontSize = before;
      return ok;
    };
    return {
      size,
      lines: Array.from(range.getClientRects()).filter((r) => r.width > 0).map(rect),
      span: rect(span.getBoundingClientRect()),
      box: rect(b),
      content,
      nextSizeFits: fitsAt(size + 1),
    };
  }, idx);
}

function inside(r, outer, slack = 1) {
  return r.left >= outer.left - slack && r.top >= outer.top - slack && r.right <= outer.right + slack
    && r.bottom <= outer.bottom + slack;
}

// Waits, up to a generous limit, until the page's own fitting has settled
// (fonts ready, the idx-th box at its final size); the assertions that follow
// say what was wrong when it never does.
async function settled(page, idx, ready) {
  await page.evaluate(() => (document.fonts ? document.fonts.ready.then(() => true) : true));
  await page
    .waitForFunction(ready, idx, { timeout: 30000, polling: 100 })
    .catch(() => {});
}

const shrunkBelow = ([i, start]) => parseFloat(document.querySelectorAll('.text-widget')[i].style.fontSize) < start;

const sentence = 'A long sentence that is far wider than its narrow box';
const lines = 'line one\nline two\nline three';

test('wrapped and multi-line text shrinks until every line lies inside its box, in any alignment', async () => {
  const cases = [
    { name: 'three lines', cfg: { text: lines, fontSize: 40 }, box: { width: 600, height: 100 }, minLines: 3 },
    { name: 'one long line', cfg: { text: sentence, fontSize: 32 }, box: { width: 300, height: 60 }, minLines: 1 },
    { name: 'left lines', cfg: { text: lines, fontSize: 40, align: 'left' }, box: { width: 600, height: 100 }, minLines: 3 },
    { name: 'right lines', cfg: { text: lines, fontSize: 40, align: 'right' }, box: { width: 600, height: 100 }, minLines: 3 },
    { name: 'right wrapped', cfg: { text: sentence, fontSize: 32, align: 'right' }, box: { width: 300, height: 60 }, minLines: 1 },
  ];
  const { page, context } = await open('shrink', onePage(cases.map((c, i) =>
    ({ ...widget('TEXT', c.cfg, { y: i * 150, ...c.box, zIndex: i }), id: `t${i}` }))));
  for (const [i, c] of cases.entries()) {
    await settled(page, [i, c.cfg.fontSize], shrunkBelow);
    const m = await measure(page, i);
    assert.ok(m.size < c.cfg.fontSize && m.size >= 8, `${c.name}: shrunk to ${m.size}px`);
    assert.ok(Number.isInteger(m.size), `${c.name}: ${m.size}px is a whole pixel size`);
    assert.ok(m.lines.length >= c.minLines, `${c.name}: ${m.lines.length} lines`);
    for (const r of [...m.lines, m.span]) {
      assert.ok(inside(r, m.box), `${c.name}: ${JSON.stringify(r)} outside the box ${JSON.stringify(m.box)}`);
    }
    // The largest size that fits: steps of one pixel, stopping at the first fit.
    assert.equal(m.nextSizeFits, false, `${c.name}: ${m.size + 1}px would fit too`);
    // The alignment survives the fitting.
    const lefts = m.lines.map((r) => r.left);
    const rights = m.lines.map((r) => r.right);
    const align = c.cfg.align;
    if (align === 'left') assert.ok(lefts.every((x) => Math.abs(x - m.content.left) <= 1), `${c.name}: ${lefts}`);
    if (align === 'right') assert.ok(rights.every((x) => Math.abs(x - m.content.right) <= 1), `${c.name}: ${rights}`);
    if (!align) {
      const mid = (m.content.left + m.content.right) / 2;
      assert.ok(m.lines.every((r) => Math.abs((r.left + r.right) / 2 - mid) <= 1), `${c.name}: not centred`);
    }
  }
  await context.close();
});

test('text that fits keeps its size; text that cannot fit stops at 8px with its start in view', async () => {
  const huge = 'word '.repeat(2000);
  const unbroken = 'x'.repeat(3000);
  const { page, context } = await open('floor', onePage([
    { ...widget('TEXT', { text: huge, fontSize: 40 }, { width: 200, height: 60 }), id: 'huge' },
    { ...widget('TEXT', { text: unbroken, fontSize: 40 }, { y: 100, width: 200, height: 60, zIndex: 1 }), id: 'unbroken' },
    { ...widget('TEXT', { text: 'ok', fontSize: 20 }, { y: 200, width: 400, height: 200, zIndex: 2 }), id: 'ok' },
    { ...widget('TEXT', { text: 'two\nlines', fontSize: 30 }, { y: 500, width: 400, height: 200, zIndex: 3 }), id: 'two' },
  ]));
  const atFloor = ([i]) => parseFloat(document.querySelectorAll('.text-widget')[i].style.fontSize) === 8;
  for (const [i, name] of [[0, 'many words'], [1, 'one endless word']]) {
    await settled(page, [i], atFloor);
    const m = await measure(page, i);
    assert.equal(m.size, 8, name);
    assert.ok(m.lines.some((r) => !inside(r, m.box)), `${name}: fits after all, so it shows nothing of the floor`);
    // The text spills past the bottom, not the top: its first line shows.
    assert.ok(inside(m.lines[0], m.box), `${name}: first line ${JSON.stringify(m.lines[0])} outside ${JSON.stringify(m.box)}`);
    // A word wider than the box is broken, never cut off at the side.
    assert.ok(m.lines.every((r) => r.right <= m.box.right + 1), `${name}: a line runs past the right edge`);
  }
  for (const [i, start] of [[2, 20], [3, 30]]) {
    const m = await measure(page, i);
    assert.equal(m.size, start);
    for (const r of m.lines) assert.ok(inside(r, m.content), `${JSON.stringify(r)} outside ${JSON.stringify(m.content)}`);
  }
  await context.close();
});

test('multi-line text on a page shown later is fitted when its page comes up, not while hidden', async () => {
  const { page, context } = await open('later', [
    { orderIndex: 0, durationSec: 2, widgets: [{ ...widget('TEXT', { text: 'first' }), id: 'first' }] },
    { orderIndex: 1, durationSec: 2, widgets: [{ ...widget('TEXT', { text: lines, fontSize: 60 }, { width: 600, height: 100 }), id: 'later' }] },
  ], { clock: true });
  await page.evaluate(() => (document.fonts ? document.fonts.ready.then(() => true) : true));
  // Hidden, the text has no size to measure and must keep its starting size.
  assert.equal(await page.$$eval('.text-widget', (els) => els[1].style.fontSize), '60px');
  await page.clock.runFor(2000);
  await settled(page, [1, 60], shrunkBelow);
  const m = await measure(page, 1);
  assert.ok(m.size < 60 && m.size > 8, `shrunk to ${m.size}px`);
  for (const r of m.lines) assert.ok(inside(r, m.box), `${JSON.stringify(r)} outside ${JSON.stringify(m.box)}`);
  assert.equal(m.nextSizeFits, false, `${m.size + 1}px would fit too`);
  await context.close();
});
