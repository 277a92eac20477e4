// The page's alive signal for the kiosk watchdog: every 5 s, and at once when
// a beacon becomes known, with the id of the item on screen.
'use strict';
const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { ShellPage, launchBrowser, sleep, startBeacon, waitCalls } = require('./harness.js');

const KEY = 'device-00112233aabbccdd';
let browser;
const servers = [];
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  for (const b of servers) await b.close();
});

async function beacon() {
  const b = await startBeacon();
  servers.push(b);
  return b;
}

const aliveItems = (b) => b.of('/alive').map((c) => c.query.item);

describe('shell page alive signal', () => {
  test('every 5 s with the key and the id of the item on screen, empty while idle', async () => {
    const b = await beacon();
    const s = await ShellPage.open(browser);
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 6 },
          { id: 'L 2/x', url: s.url('b'), durationSeconds: 6 },
        ],
        beaconPort: b.port, beaconKey: KEY,
      });
      // The poll that brings the beacon sends one call at once; the first page
      // is still loading, so nothing is on screen yet.
      await s.nextPoll();
      await waitCalls(b, 1, ['/alive']);
      assert.deepEqual(aliveItems(b), ['']);
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
      await s.advance(2000);  // the page's 5 s mark
      await waitCalls(b, 2, ['/alive']);
      assert.deepEqual(aliveItems(b), ['', 'L1']);
      await s.advance(4500);  // the first item's 6 s have passed
      await s.waitView((v) => v.frameSrc === s.url('b'), 'second item');
      await s.advance(1000);  // the 10 s mark
      await waitCalls(b, 3, ['/alive']);
      assert.deepEqual(aliveItems(b), ['', 'L1', 'L 2/x']);

      s.writeState({ items: [], beaconPort: b.port, beaconKey: KEY });
      await s.nextPoll();
      await s.waitView((v) => v.standby && !v.frame, 'standby', { tick: false });
      await s.advance(5000);
      await waitCalls(b, 4, ['/alive']);
      assert.deepEqual(aliveItems(b), ['', 'L1', 'L 2/x', '']);

      // The period: four calls in 20 s.
      await s.advance(20000);
      await waitCalls(b, 8, ['/alive']);
      await sleep(300);
      assert.equal(b.of('/alive').length, 8);
      for (const c of b.of('/alive')) {
        assert.equal(c.method, 'GET');
        assert.equal(c.query.key, KEY);
      }
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('no calls while the port or key is unknown; a new beacon hears at once', async () => {
    const first = await beacon();
    const second = await beacon();
    const s = await ShellPage.open(browser, { items: [], beaconKey: KEY });
    try {
      await s.advance(10000);  // two periods, no port
      s.writeState({ items: [], beaconPort: first.port });
      await s.advance(3000);  // a poll with no key
      await sleep(300);
      assert.deepEqual([first.calls, second.calls], [[], []]);

      // The next poll (page time 15 s) gives both: one call at once. The 5 s
      // mark of that same moment came before the poll's answer, still
      // without a key.
      s.writeState({ items: [], beaconPort: first.port, beaconKey: KEY });
      await s.nextPoll();
      const calls = await waitCalls(first, 1);
      assert.deepEqual(calls.map((c) => [c.path, c.query.key, c.query.item]), [['/alive', KEY, '']]);

      // The player restarted: another port and key, heard at the next poll
      // (page time 18 s), before the next 5 s mark.
      s.writeState({ items: [], beaconPort: second.port, beaconKey: 'device-ffeeddccbbaa9988' });
      await s.nextPoll();
      const fresh = await waitCalls(second, 1);
      assert.deepEqual(fresh.map((c) => [c.path, c.query.key]), [['/alive', 'device-ffeeddccbbaa9988']]);

      // The beacon is gone again: silence, once the 20 s mark (before the
      // poll at 21 s) has reached the second beacon.
      s.writeState({ items: [] });
      await s.nextPoll();
      await waitCalls(second, 2);
      const before = [first.calls.length, second.calls.length];
      assert.deepEqual(before, [1, 2]);
      await s.advance(10000);
      await sleep(300);
      assert.deepEqual([first.calls.length, second.calls.length], before);
    } finally { await s.close(); }
  });
});
