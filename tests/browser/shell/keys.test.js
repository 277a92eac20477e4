// The two kiosk maintenance chords, forwarded to the beacon.
'use strict';
const assert = require('node:assert/strict');
const { after, before, beforeEach, describe, test } = require('node:test');
const { ShellPage, launchBrowser, sleep, startBeacon, waitCalls } = require('./harness.js');

const KEY = 'device-00112233aabbccdd';
let browser;
let beacon;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await beacon?.close(); });
beforeEach(async () => {
  await beacon?.close();
  beacon = await startBeacon();
});

describe('shell page key chords', () => {
  test('Ctrl+Shift+Q and Ctrl+Shift+K reach the beacon, in either case', async () => {
    const s = await ShellPage.open(browser, { items: [], beaconPort: beacon.port, beaconKey: KEY });
    try {
      await s.nextPoll();
      const chords = [
        ['Control+Shift+KeyQ', '/exit'],
        ['Control+Shift+KeyK', '/resume'],
        ['Control+Shift+q', '/exit'],
        ['Control+Shift+k', '/resume'],
      ];
      // One at a time: the calls are fire-and-forget and may overtake each other.
      for (let i = 0; i < chords.length; i++) {
        await s.page.keyboard.press(chords[i][0]);
        await waitCalls(beacon, i + 1, ['/exit', '/resume']);
      }
      // Chords without both Ctrl and Shift do nothing.
      for (const keys of ['Control+KeyQ', 'Shift+KeyQ', 'Alt+Shift+KeyK', 'KeyQ']) await s.page.keyboard.press(keys);
      await sleep(300);
      const chordCalls = beacon.calls.filter((c) => c.path !== '/alive');
      assert.deepEqual(chordCalls.map((c) => [c.path, c.query.key]), chords.map(([, p]) => [p, KEY]));
      const prevented = await s.page.evaluate(() => {
        const e = new KeyboardEvent('keydown', { key: 'Q', ctrlKey: true, shiftKey: true, cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(prevented, true);
    } finally { await s.close(); }
  });

  test('chords do nothing while the beacon is off', async () => {
    const s = await ShellPage.open(browser, { items: [], beaconPort: 0, beaconKey: KEY });
    try {
      await s.nextPoll();
      await s.page.keyboard.press('Control+Shift+KeyQ');
      await s.page.keyboard.press('Control+Shift+KeyK');
      await sleep(300);
      assert.deepEqual(beacon.calls, []);
    } finally { await s.close(); }
  });
});
