// The shell page's four views and what decides between them.
'use strict';
const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { DEFAULT_MESSAGE, ShellPage, launchBrowser } = require('./harness.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('shell page views', () => {
  test('standby with the default message before any playlist.json', async () => {
    const s = await ShellPage.open(browser);
    try {
      const v = await s.view();
      assert.deepEqual(
        { standby: v.standby, pairing: v.pairing, video: v.video, frame: v.frame, message: v.message },
        { standby: true, pairing: false, video: false, frame: false, message: DEFAULT_MESSAGE });
      assert.equal(await s.page.title(), 'Zarnith Signage Player');
      // The brand mark is inside the page and shown inverted.
      const logo = await s.page.evaluate(() => {
        const img = document.querySelector('.standby-logo');
        return { src: img.src.slice(0, 22), width: img.naturalWidth, filter: getComputedStyle(img).filter,
                 text: document.getElementById('fallback').innerText };
      });
      assert.equal(logo.src, 'data:image/png;base64,');
      assert.ok(logo.width > 0, 'mark decoded');
      assert.equal(logo.filter, 'invert(1)');
      assert.match(logo.text, /ZARNITH\s+ZARNITH READY\s+Connected and ready\. Assign a presentation from Plotwell\.\s+PLAYER ONLINE/);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('standby message follows the file, and an empty one keeps the last', async () => {
    const s = await ShellPage.open(browser, { items: [], message: 'Waiting for content' });
    try {
      await s.waitView((v) => v.message === 'Waiting for content', 'first message');
      s.writeState({ items: [], message: '' });
      await s.nextPoll();
      assert.equal((await s.view()).message, 'Waiting for content');
      s.writeState({ items: [] });
      await s.nextPoll();
      assert.equal((await s.view()).message, 'Waiting for content');
      s.writeState({ items: [], message: 'Second' });
      await s.nextPoll();
      assert.equal((await s.view()).message, 'Second');
    } finally { await s.close(); }
  });

  test('pairing code formatting', async () => {
    const cases = [
      ['482913', '482 913'],
      ['  ab3k9z  ', 'ab3 k9z'],
      ['AB12', 'AB12'],
      ['ABCDEFG', 'ABCDEFG'],
    ];
    const s = await ShellPage.open(browser, { items: [] });
    try {
      for (const [code, shown] of cases) {
        s.writeState({ items: [], pairing: { code, expiresAt: '2026-03-01T08:10:00Z' } });
        await s.nextPoll();
        const v = await s.waitView((x) => x.pairing && x.code === shown, `code ${code}`);
        assert.equal(v.standby, false);
        assert.equal(v.frame, false);
        assert.equal(v.video, false);
      }
      const texts = await s.page.evaluate(() => document.getElementById('pairing').innerText);
      assert.match(texts, /ENTER THIS PAIRING CODE IN YOUR DASHBOARD/);
      assert.match(texts, /Devices \u2192 Pair Media Player \u00b7 The code refreshes automatically if it expires/);
      assert.match(texts, /Ctrl \+ Shift \+ Q\s*Exit kiosk for 10 minutes/);
      assert.match(texts, /Ctrl \+ Shift \+ K\s*Return to kiosk/);
    } finally { await s.close(); }
  });

  test('items win over a pairing code; pairing wins over the video', async () => {
    const s = await ShellPage.open(browser, {
      items: [],
      pairing: { code: '123456' },
      fallbackVideoUrl: 'file:///nonexistent/loop.mp4',
    });
    try {
      await s.waitView((v) => v.pairing && v.code === '123 456', 'pairing over video');
      assert.equal((await s.view()).video, false);
      s.writeState({ items: [{ id: 'L1', url: s.url('a'), durationSeconds: 30 }], pairing: { code: '123456' } });
      await s.nextPoll();
      const v = await s.waitView((x) => x.frame, 'frame');
      assert.equal(v.pairing, false);
      assert.equal(v.standby, false);
      assert.equal(v.frameSrc, s.url('a'));
    } finally { await s.close(); }
  });

  test('fallback video loops when there are no items, standby otherwise', async () => {
    const video = 'file:///nonexistent/loop.mp4';
    const s = await ShellPage.open(browser, { items: [], fallbackVideoUrl: video, message: 'm' });
    try {
      const v = await s.waitView((x) => x.video, 'video');
      assert.equal(v.videoSrc, video);
      assert.equal(v.standby, false);
      assert.equal(v.pairing, false);
      assert.equal(v.frame, false);
      const attrs = await s.page.evaluate(() => {
        const el = document.getElementById('fallback-video');
        return [el.autoplay, el.loop, el.muted, getComputedStyle(el).objectFit];
      });
      assert.deepEqual(attrs, [true, true, true, 'cover']);
      // A video that cannot play stays in place; dropping it brings standby back.
      s.writeState({ items: [], message: 'm' });
      await s.nextPoll();
      const w = await s.waitView((x) => x.standby, 'standby');
      assert.equal(w.video, false);
      assert.equal(w.message, 'm');
    } finally { await s.close(); }
  });

  test('a malformed or half-written file leaves the screen as it is', async () => {
    const s = await ShellPage.open(browser, { items: [], message: 'steady' });
    try {
      await s.waitView((v) => v.message === 'steady', 'message');
      for (const bad of ['{"items": [', 'null', '[1,2]', '{"items": {"a": 1}, "message": "no"}']) {
        s.writeState(bad);
        await s.nextPoll();
        const v = await s.view();
        assert.equal(v.message, 'steady', bad);
        assert.equal(v.standby, true, bad);
      }
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });
});
