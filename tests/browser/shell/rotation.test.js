// Rotation of the items, reloads of the frame, and the proof-of-play calls.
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
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(played(), [['L1', '5']]);
      // durationSeconds 0 stays 10 seconds.
      await s.advance(9900);
      assert.equal((await s.view()).frameSrc, s.url('b'));
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('c'), 'third item');
      // -5 stays one second, then back to the first.
      await s.advance(1000);
      await s.waitView((v) => v.frameSrc === s.url('a'), 'wrapped');
      await waitCalls(beacon, 3, ['/played']);
      assert.deepEqual(played(), [['L1', '5'], ['L2', '10'], ['L3', '1']]);
      const call = beacon.of('/played')[0];
      assert.equal(call.method, 'GET');
      assert.equal(call.query.key, KEY);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('an item longer than a browser timer can hold stays on screen and is not reported', async () => {
    const s = await ShellPage.open(browser);
    try {
      // 3e9 s is beyond 2^31-1 ms: an unbounded timer would fire at once.
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 3000000000 },
          { id: 'L2', url: s.url('b'), durationSeconds: 5 },
        ],
        beaconPort: beacon.port, beaconKey: KEY,
      });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
      for (let i = 0; i < 3; i++) await s.advance(60000);
      await sleep(200);
      assert.equal((await s.view()).frameSrc, s.url('a'));
      assert.deepEqual(played(), []);
      assert.deepEqual(s.frameLoads, [s.url('a')]);
    } finally { await s.close(); }
  });

  test('an unchanged playlist keeps the timer; a single item never reloads', async () => {
    const s = await ShellPage.open(browser);
    try {
      const items = [{ id: 'only', url: s.url('a'), durationSeconds: 4 }];
      s.writeState({ items, message: 'one', beaconPort: beacon.port, beaconKey: KEY });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'item');
      assert.equal(s.frameLoads.length, 1);
      // Identical items with another message: the rotation keeps its timer
      // (the report comes 4 s after the item started, not after the poll).
      s.writeState({ items, message: 'two', beaconPort: beacon.port, beaconKey: KEY });
      await s.advance(3000);  // the next poll
      assert.deepEqual(played(), []);
      await s.advance(1000);  // 4 s after the item started
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(played(), [['only', '4']]);
      for (let i = 0; i < 3; i++) await s.advance(4000);
      await waitCalls(beacon, 4, ['/played']);
      assert.deepEqual(played(), [['only', '4'], ['only', '4'], ['only', '4'], ['only', '4']]);
      assert.equal(s.frameLoads.length, 1, 'frame not reloaded');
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
      // The new timer runs from the change (6 s), and the cut item was not reported.
      await s.advance(5900);
      assert.deepEqual(played(), []);
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('b'), 'second');
      await waitCalls(beacon, 1, ['/played']);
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
      await s.advance(3000);  // the next poll, 3 s into the first item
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
      await s.waitView((v) => v.frameSrc === s.url('a'), 'item');
      await s.advance(2000);
      s.writeState({ items: [{ id: 'L1', url: s.url('a'), durationSeconds: 2 }], beaconPort: beacon.port });
      await s.advance(2000);
      await s.advance(6000);  // past the alive signal's period too
      await sleep(300);
      assert.deepEqual(beacon.calls, []);
      s.writeState({ items: [{ url: s.url('a'), durationSeconds: 2 }], beaconPort: beacon.port, beaconKey: KEY });
      await s.advance(4000);
      await sleep(300);
      assert.deepEqual(played(), []);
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
      await s.waitView((v) => v.frameSrc === s.url('a'), 'item');
      await s.advance(1000);
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(beacon.of('/played')[0].query, { id: 'a b&c', seconds: '1', key });
      await s.advance(5000);
      const alive = await waitCalls(beacon, 2, ['/alive']);
      assert.deepEqual(alive.at(-1).query, { key, item: 'a b&c' });
    } finally { await s.close(); }
  });
});
