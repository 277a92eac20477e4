// Rotation of the items, reloads of the frame, and the proof-of-play calls.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { ShellPage, launchBrowser, sleep, startBeacon, waitCalls } from './harness.mjs';

const KEY = 'device-00112233aabbccdd';
let browser;
let beacon;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
beforeEach(async () => {
  await beacon?.close();
  beacon = await startBeacon();
});
after(async () => { await beacon?.close(); });

const played = () => beacon.calls.filter((c) => c.path === '/played').map((c) => [c.query.id, c.query.seconds]);

describe('shell page rotation', () => {
  test('items rotate for their durations and each full showing is reported once', async () => {
    const s = await ShellPage.open(browser);
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 5 },
          { id: 'L2', url: s.url('b'), durationSeconds: 0 },
          { id: 'L3', url: s.url('c'), durationSeconds: -5 },
        ],
        beaconPort: beacon.port, beaconKey: KEY,
      });
      await s.nextPoll();
      await s.waitView((v) => v.frame && v.frameSrc === s.url('a'), 'first item');
      await s.advance(4900);
      assert.equal((await s.view()).frameSrc, s.url('a'));
      assert.deepEqual(played(), [], 'nothing before the full time');
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('b'), 'second item');
      await waitCalls(beacon, 1);
      assert.deepEqual(played(), [['L1', '5']]);
      // durationSeconds 0 stays 10 seconds.
      await s.advance(9900);
      assert.equal((await s.view()).frameSrc, s.url('b'));
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('c'), 'third item');
      // -5 stays one second, then back to the first.
      await s.advance(1000);
      await s.waitView((v) => v.frameSrc === s.url('a'), 'wrapped');
      await waitCalls(beacon, 3);
      assert.deepEqual(played(), [['L1', '5'], ['L2', '10'], ['L3', '1']]);
      const call = beacon.calls[0];
      assert.equal(call.method, 'GET');
      assert.equal(call.query.key, KEY);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('an unchanged playlist keeps the timer; a single item never reloads', async () => {
    const s = await ShellPage.open(browser);
    try {
      const items = [{ id: 'only', url: s.url('a'), durationSeconds: 4 }];
      s.writeState({ items, message: 'one', beaconPort: beacon.port, beaconKey: KEY });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'item');
      const loadsAfterStart = s.frameLoads.length;
      assert.equal(loadsAfterStart, 1);
      // Identical items with another message: the rotation keeps its timer
      // (the report still comes 4 s after the start, not after the poll).
      s.writeState({ items, message: 'two', beaconPort: beacon.port, beaconKey: KEY });
      await s.advance(3000);  // poll at 6 s
      assert.deepEqual(played(), []);
      await s.advance(1000);  // 4 s after the item started
      await waitCalls(beacon, 1);
      assert.deepEqual(played(), [['only', '4']]);
      for (let i = 0; i < 3; i++) await s.advance(4000);
      await waitCalls(beacon, 4);
      assert.deepEqual(played(), [['only', '4'], ['only', '4'], ['only', '4'], ['only', '4']]);
      assert.equal(s.frameLoads.length, loadsAfterStart, 'frame not reloaded');
    } finally { await s.close(); }
  });

  test('a changed address restarts the rotation at once and loads the new page', async () => {
    const s = await ShellPage.open(browser);
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a', '1'), durationSeconds: 3600 },
          { id: 'L2', url: s.url('b'), durationSeconds: 5 },
        ],
        beaconPort: beacon.port, beaconKey: KEY,
      });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a', '1'), 'first');
      // The layout was edited: same id, new content version.
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a', '2'), durationSeconds: 6 },
          { id: 'L2', url: s.url('b'), durationSeconds: 5 },
        ],
        beaconPort: beacon.port, beaconKey: KEY,
      });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a', '2'), 'edited page');
      assert.equal(s.frameLoads.at(-1), s.url('a', '2'));
      // The new timer runs from the change: 6 s, and the cut item was not reported.
      await s.advance(5900);
      assert.deepEqual(played(), []);
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('b'), 'second');
      await waitCalls(beacon, 1);
      assert.deepEqual(played(), [['L1', '6']]);
    } finally { await s.close(); }
  });

  test('going from items to none shows the idle view at once and reports nothing', async () => {
    const s = await ShellPage.open(browser);
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 5 },
          { id: 'L2', url: s.url('b'), durationSeconds: 5 },
        ],
        message: 'idle now', beaconPort: beacon.port, beaconKey: KEY,
      });
      await s.nextPoll();
      await s.waitView((v) => v.frame, 'frame');
      s.writeState({ items: [], message: 'idle now', beaconPort: beacon.port, beaconKey: KEY });
      await s.advance(3000);  // poll at 6 s, 3 s into the first item
      await s.waitView((v) => v.standby && !v.frame, 'idle');
      await s.advance(20000);
      await sleep(200);
      assert.deepEqual(played(), []);
      const v = await s.view();
      assert.equal(v.standby, true);
      assert.equal(v.message, 'idle now');
    } finally { await s.close(); }
  });

  test('no beacon calls without a port or key, or for an item without id', async () => {
    const s = await ShellPage.open(browser);
    try {
      s.writeState({ items: [{ id: 'L1', url: s.url('a'), durationSeconds: 2 }], beaconKey: KEY });
      await s.nextPoll();
      await s.advance(2000);
      s.writeState({ items: [{ id: 'L1', url: s.url('a'), durationSeconds: 2 }], beaconPort: beacon.port });
      await s.advance(2000);
      s.writeState({ items: [{ url: s.url('a'), durationSeconds: 2 }], beaconPort: beacon.port, beaconKey: KEY });
      await s.advance(4000);
      await sleep(300);
      assert.deepEqual(beacon.calls, []);
      // The rotation went on regardless.
      assert.equal((await s.view()).frame, true);
    } finally { await s.close(); }
  });

  test('ids and keys are URI-component encoded', async () => {
    const s = await ShellPage.open(browser);
    try {
      const key = 'k&y=1 2';
      s.writeState({ items: [{ id: 'a b&c', url: s.url('a'), durationSeconds: 1 }], beaconPort: beacon.port, beaconKey: key });
      await s.nextPoll();
      await s.advance(1000);
      await waitCalls(beacon, 1);
      assert.deepEqual(beacon.calls[0].query, { id: 'a b&c', seconds: '1', key });
    } finally { await s.close(); }
  });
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
        await waitCalls(beacon, i + 1);
      }
      // Chords without both modifiers do nothing.
      for (const keys of ['Control+KeyQ', 'Shift+KeyQ', 'Alt+Shift+KeyK', 'KeyQ']) await s.page.keyboard.press(keys);
      await sleep(300);
      assert.deepEqual(beacon.calls.map((c) => [c.path, c.query.key]), chords.map(([, p]) => [p, KEY]));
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
      await sleep(300);
      assert.deepEqual(beacon.calls, []);
    } finally { await s.close(); }
  });
});
