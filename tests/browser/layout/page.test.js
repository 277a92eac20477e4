// Layout pages in Chromium: page rotation, canvas scaling, text fitting and
// clocks, with the page's time under the test's control.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, workDir, renderLayout, fileUrl, widget } = require('../lib/browser.js');

let browser;
let dir;
before(async () => {
  browser = await launch();
  dir = workDir('layout-page');
});
after(async () => {
  await browser?.close();
});

async function open(name, layout, { viewport = { width: 960, height: 540 }, timezoneId, time } = {}) {
  const html = await renderLayout(dir, name, layout);
  const context = await browser.newContext({ viewport, timezoneId });
  const page = await context.newPage();
  // Time stands still from the start; only the test moves it on.
  const start = time ?? new Date('2024-03-10T12:00:00Z');
  // Installed well before the pause point: a loaded machine may take seconds
  // between the two calls, and the clock can only move forward.
  await page.clock.install({ time: new Date(start.getTime() - 10 * 60 * 1000) });
  await page.clock.pauseAt(start);
  await page.goto(fileUrl(html));
  return { page, context };
}

function textPage(label, order, durationSec) {
  return { id: label, orderIndex: order, durationSec, widgets: [widget('TEXT', { text: label })] };
}

async function visiblePages(page) {
  return page.$$eval('.page', (els) => els.filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.textContent.trim()));
}

test('pages rotate by their own durations, in order, and wrap around', async () => {
  const { page, context } = await open('rotate', {
    canvasWidth: 800, canvasHeight: 400,
    pages: [textPage('third', 2, 1), textPage('first', 0, 2), textPage('second', 1, 3)],
  });
  assert.deepEqual(await visiblePages(page), ['first']);
  await page.clock.runFor(1900);
  assert.deepEqual(await visiblePages(page), ['first']);
  await page.clock.runFor(200);
  assert.deepEqual(await visiblePages(page), ['second']);
  await page.clock.runFor(2800);
  assert.deepEqual(await visiblePages(page), ['second']);
  await page.clock.runFor(300);
  assert.deepEqual(await visiblePages(page), ['third']);
  await page.clock.runFor(1000);
  assert.deepEqual(await visiblePages(page), ['first']);
  await context.close();
});

test('a page without a usable duration shows for 10 seconds', async () => {
  const { page, context } = await open('default-duration', {
    canvasWidth: 800, canvasHeight: 400, pages: [textPage('a', 0, 0), textPage('b', 1, -5)],
  });
  await page.clock.runFor(9900);
  assert.deepEqual(await visiblePages(page), ['a']);
  await page.clock.runFor(200);
  assert.deepEqual(await visiblePages(page), ['b']);
  await context.close();
});

test('a one-page layout stays on screen for good', async () => {
  const { page, context } = await open('single', { canvasWidth: 800, canvasHeight: 400, pages: [textPage('only', 0, 2)] });
  for (let i = 0; i < 5; i++) {
    await page.clock.runFor(60000);
    assert.deepEqual(await visiblePages(page), ['only']);
  }
  await context.close();
});

test('a layout without pages loads and schedules nothing', async () => {
  const { page, context } = await open('empty', { canvasWidth: 800, canvasHeight: 400, pages: [] });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.clock.runFor(30000);
  assert.equal(await page.$$eval('.page', (els) => els.length), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

async function canvasBox(page) {
  return page.$eval('#canvas', (c) => {
    const r = c.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, transform: c.style.transform };
  });
}

// Waits, up to a generous limit, until the canvas is drawn width pixels
// wide; the assertions that follow say what was wrong when it never is.
async function canvasScaledTo(page, width) {
  await page
    .waitForFunction((w) => document.querySelector('#canvas').getBoundingClientRect().width === w, width,
      { timeout: 30000 })
    .catch(() => {});
}

test('the canvas scales uniformly to the window from the top-left corner', async () => {
  const layout = { canvasWidth: 1920, canvasHeight: 1080, pages: [textPage('x', 0, 10)] };
  const { page, context } = await open('scale', layout, { viewport: { width: 960, height: 540 } });
  let box = await canvasBox(page);
  assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 960, 540]);
  // A taller window: the width decides, black shows below. The page scales
  // on its resize event, which a busy machine may deliver late.
  await page.setViewportSize({ width: 480, height: 600 });
  await canvasScaledTo(page, 480);
  box = await canvasBox(page);
  assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 480, 270]);
  // A wider window: the height decides.
  await page.setViewportSize({ width: 1000, height: 216 });
  await canvasScaledTo(page, 384);
  box = await canvasBox(page);
  assert.deepEqual([box.width, box.height], [384, 216]);
  await context.close();
});

test('a canvas of zero or negative size is shown unscaled instead of vanishing', async () => {
  for (const [w, h] of [[0, 1080], [1920, -5], [0, 0]]) {
    const { page, context } = await open(`zero-${w}-${h}`, { canvasWidth: w, canvasHeight: h,
      pages: [{ orderIndex: 0, durationSec: 10, widgets: [widget('TEXT', { text: 'still here' }, { width: 300, height: 100 })] }] });
    const t = await canvasBox(page);
    assert.equal(t.transform, 'none', `${w}x${h}`);
    const r = await page.$eval('.text-widget', (e) => e.getBoundingClientRect().width);
    assert.equal(r, 300, `${w}x${h}`);
    await context.close();
  }
});

// Whether a text box's span fits inside the box's content area (its client
// size less its padding). Passed into the page as source text.
const FITS = `(function fits(e) {
  const tw = e.querySelector('.tw');
  const cs = getComputedStyle(e);
  const w = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const h = e.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
  return tw.scrollWidth <= w && tw.scrollHeight <= h;
})`;

async function fontSizes(page) {
  return page.$$eval('.text-widget', (els, src) => els.map((e) => {
    const fits = eval(src);
    return { size: parseFloat(e.style.fontSize), fits: fits(e) };
  }), FITS);
}

test('overflowing text shrinks in 1px steps until it fits, never below 8px, never grows', async () => {
  const long = 'Overflowing words that need a smaller font to fit this box';
  const huge = 'word '.repeat(2000);
  const { page, context } = await open('fit', { canvasWidth: 1000, canvasHeight: 1000, pages: [{ orderIndex: 0, durationSec: 10,
    widgets: [
      widget('TEXT', { text: long, fontSize: 48 }, { width: 300, height: 120 }),
      widget('TEXT', { text: huge }, { y: 300, width: 200, height: 60 }),
      widget('TEXT', { text: 'ok', fontSize: 20 }, { y: 500, width: 400, height: 200 }),
    ] }] }, { viewport: { width: 1000, height: 1000 } });
  const [shrunk, floor, short] = await fontSizes(page);
  assert.ok(shrunk.size < 48 && shrunk.size > 8, `shrunk to ${shrunk.size}`);
  assert.ok(shrunk.fits);
  assert.equal(Number.isInteger(shrunk.size), true);
  // One pixel larger would not fit: the steps are single pixels.
  const biggerFits = await page.$eval('.text-widget', (e, [s, src]) => {
    e.style.fontSize = (s + 1) + 'px';
    const fits = eval(src)(e);
    e.style.fontSize = s + 'px';
    return fits;
  }, [shrunk.size, FITS]);
  assert.equal(biggerFits, false);
  assert.equal(floor.size, 8);
  assert.equal(floor.fits, false);
  assert.equal(short.size, 20);
  await context.close();
});

test('text on a page shown later is fitted when its page comes up', async () => {
  const long = 'A long text on the second page that cannot fit at its starting size';
  const { page, context } = await open('fit-later', { canvasWidth: 1000, canvasHeight: 1000, pages: [
    textPage('first', 0, 2),
    { orderIndex: 1, durationSec: 2, widgets: [widget('TEXT', { text: long, fontSize: 60 }, { width: 300, height: 100 })] },
  ] }, { viewport: { width: 1000, height: 1000 } });
  await page.clock.runFor(2000);
  assert.deepEqual(await visiblePages(page), [long]);
  const [, second] = await fontSizes(page);
  assert.ok(second.size < 60 && second.fits, `second page text at ${second.size}px, fits: ${second.fits}`);
  await context.close();
});

test('a very long page duration does not make the rotation spin', async () => {
  const { page, context } = await open('long-duration', { canvasWidth: 800, canvasHeight: 400,
    pages: [textPage('long', 0, 3000000), textPage('next', 1, 5)] });
  await page.clock.runFor(60000);
  assert.deepEqual(await visiblePages(page), ['long']);
  await context.close();
});

test('clocks show the requested zone, and local time for "local" or an unknown zone', async () => {
  const time = new Date('2024-03-10T12:34:56Z');
  const clocks = [
    { timezone: 'Asia/Tokyo', format: 'HH:mm' },
    { timezone: 'Asia/Tokyo', format: 'HH:mm:ss' },
    { timezone: 'local', format: 'HH:mm:ss' },
    { timezone: '', format: '' },
    { timezone: 'Mars/Olympus_Mons', format: 'HH:mm:ss' },
    { timezone: 'America/Los_Angeles', format: 'h:mm a' },
  ];
  const { page, context } = await open('clocks', { canvasWidth: 1000, canvasHeight: 1000, pages: [{ orderIndex: 0, durationSec: 10,
    widgets: clocks.map((c, i) => widget('CLOCK', c, { y: i * 100, width: 600, height: 80, zIndex: i })) }] },
  { timezoneId: 'America/New_York', time });
  const texts = () => page.$$eval('[data-clock-format]', (els) => els.map((e) => e.textContent));
  // 12:34:56 UTC is 21:34:56 in Tokyo and 08:34:56 in New York (daylight time from that morning).
  const shown = await texts();
  assert.deepEqual(shown.slice(0, 5), ['21:34', '21:34:56', '08:34:56', '08:34', '08:34:56']);
  // Any other format is the browser's own time text for the zone (05:34:56 in Los Angeles).
  assert.match(shown[5], /\b0?5:34:56\b/);
  await page.clock.runFor(1000);
  const after = await texts();
  assert.equal(after[1], '21:34:57');
  assert.equal(after[2], '08:34:57');
  await context.close();
});
