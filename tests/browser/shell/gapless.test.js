// Item changes without a blank screen: the next page loads beneath the one on
// screen and takes its place only once loaded and painted.
'use strict';
const assert = require('node:assert/strict');
const { after, before, beforeEach, describe, test } = require('node:test');
const { PAGE_COLOURS, ShellPage, launchBrowser, near, startBeacon, startHoldServer, waitCalls } = require('./harness.js');

const KEY = 'device-00112233aabbccdd';
let browser;
let beacon;
let hold;
before(async () => { browser = await launchBrowser(); });
after(async () => {
  await browser?.close();
  await beacon?.close();
  await hold?.close();
});
beforeEach(async () => {
  await beacon?.close();
  await hold?.close();
  beacon = await startBeacon();
  hold = await startHoldServer();
});

const played = () => beacon.of('/played').map((c) => [c.query.id, c.query.seconds]);
const beaconState = () => ({ beaconPort: beacon.port, beaconKey: KEY });

// Opens the page with a layout page "held" (green) that finishes loading
// only once the test releases its picture.
async function openWithHeldPage(name = 'held', rgb = PAGE_COLOURS.b) {
  const s = await ShellPage.open(browser);
  s.writePage(name, `<img src="${hold.src(name)}" alt="">`, rgb);
  await s.recordSwaps();
  return s;
}

describe('shell page item changes', () => {
  test('the old item stays on screen until the next page has loaded, then the new one shows', async () => {
    const s = await openWithHeldPage();
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 2 },
          { id: 'L2', url: s.url('held'), durationSeconds: 3 },
        ],
        ...beaconState(),
      });
      await s.nextPoll();
      await s.waitView((v) => v.frame && v.frameSrc === s.url('a'), 'first item');
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.a), 'red page on screen');

      await s.advance(2000);
      // The first item is reported at the end of its time, not when the next one shows.
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(played(), [['L1', '2']]);
      await hold.seen('held');
      // Time (animation frames included) passes while the next page loads.
      await s.advance(1000);
      const loading = await s.view();
      assert.equal(loading.frameSrc, s.url('a'));
      assert.equal(loading.nextSrc, s.url('held'));
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.a), 'still red while the next page loads');

      hold.release('held');
      const v = await s.waitView((x) => x.frameSrc === s.url('held'), 'held page on screen');
      assert.equal(v.nextSrc, 'about:blank', 'the page put out of sight is blanked');
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.b), 'green page on screen');
      assert.deepEqual(await s.swaps(), [s.url('a'), s.url('held')]);

      // Its time runs from the moment it is on screen.
      await s.advance(2900);
      assert.deepEqual(played(), [['L1', '2']]);
      await s.advance(100);
      await waitCalls(beacon, 2, ['/played']);
      assert.deepEqual(played(), [['L1', '2'], ['L2', '3']]);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('the standby view stays until the first page has loaded', async () => {
    const s = await openWithHeldPage();
    try {
      s.writeState({ items: [{ id: 'L1', url: s.url('held'), durationSeconds: 30 }], ...beaconState() });
      await s.nextPoll();
      await hold.seen('held');
      await s.advance(1000);
      const loading = await s.view();
      assert.deepEqual([loading.standby, loading.frame, loading.nextSrc], [true, false, s.url('held')]);
      hold.release('held');
      const v = await s.waitView((x) => x.frame, 'first page');
      assert.deepEqual([v.standby, v.frameSrc], [false, s.url('held')]);
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.b));
    } finally { await s.close(); }
  });

  test('a next page that never finishes loading takes the screen after 5 s', async () => {
    const s = await openWithHeldPage('stuck', PAGE_COLOURS.c);
    try {
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 2 },
          { id: 'L2', url: s.url('stuck'), durationSeconds: 2 },
        ],
        ...beaconState(),
      });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
      await s.advance(2000);
      await hold.seen('stuck');
      await s.advance(4900);
      assert.equal((await s.view()).frameSrc, s.url('a'));
      await s.advance(100);
      await s.waitView((v) => v.frameSrc === s.url('stuck'), 'stuck page after the cap', { tick: false });
      // The rotation goes on from there.
      await s.advance(2000);
      await waitCalls(beacon, 2, ['/played']);
      assert.deepEqual(played(), [['L1', '2'], ['L2', '2']]);
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item again');
    } finally { await s.close(); }
  });

  test('an unchanged address is never loaded again nor swapped', async () => {
    const cases = [
      { name: 'single item', items: [['only', 2]], want: [['only', '2'], ['only', '2'], ['only', '2']] },
      { name: 'same page twice in a row', items: [['L1', 2], ['L2', 3]], want: [['L1', '2'], ['L2', '3'], ['L1', '2']] },
    ];
    for (const c of cases) {
      const s = await ShellPage.open(browser);
      try {
        await s.recordSwaps();
        s.writeState({ items: c.items.map(([id, d]) => ({ id, url: s.url('a'), durationSeconds: d })), ...beaconState() });
        await s.nextPoll();
        await s.waitView((v) => v.frameSrc === s.url('a'), `${c.name}: item`);
        for (let i = 0; i < c.want.length; i++) {
          await s.advance(Number(c.want[i][1]) * 1000);
          await waitCalls(beacon, i + 1, ['/played']);
        }
        assert.deepEqual(played(), c.want, c.name);
        assert.deepEqual(s.frameLoads, [s.url('a')], `${c.name}: loaded once`);
        assert.deepEqual(await s.swaps(), [s.url('a')], `${c.name}: no swap after the first`);
        assert.equal((await s.view()).nextSrc, null, `${c.name}: second frame never used`);
      } finally {
        await s.close();
        beacon.calls.length = 0;
      }
    }
  });

  test('a playlist change while the next page loads restarts at the first item', async () => {
    // The new first item is either a new page or the page still on screen.
    for (const onScreen of [false, true]) {
      const held = onScreen ? 'held-1' : 'held-2';
      const s = await openWithHeldPage(held);
      try {
        s.writeState({
          items: [
            { id: 'L1', url: s.url('a'), durationSeconds: 2 },
            { id: 'L2', url: s.url(held), durationSeconds: 5 },
          ],
          ...beaconState(),
        });
        await s.nextPoll();
        await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
        await s.advance(2000);
        await hold.seen(held);
        const first = onScreen ? s.url('a') : s.url('c');
        s.writeState({
          items: [
            { id: 'N1', url: first, durationSeconds: 3 },
            { id: 'N2', url: s.url('b'), durationSeconds: 3 },
          ],
          ...beaconState(),
        });
        await s.nextPoll();
        const v = await s.waitView((x) => x.frameSrc === first && x.nextSrc === 'about:blank', 'new first item');
        assert.equal(v.frame, true);
        // The held page was dropped and never shown; the cut item is not reported.
        assert.deepEqual(await s.swaps(), onScreen ? [s.url('a')] : [s.url('a'), s.url('c')]);
        assert.deepEqual(s.frameLoads, onScreen ? [s.url('a'), s.url(held)] : [s.url('a'), s.url(held), s.url('c')]);
        hold.release(held);
        await s.advance(2900);
        assert.deepEqual(played(), [['L1', '2']]);
        await s.advance(100);
        await waitCalls(beacon, 2, ['/played']);
        assert.deepEqual(played(), [['L1', '2'], ['N1', '3']]);
        await s.waitView((x) => x.frameSrc === s.url('b'), 'second new item');
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
        beacon.calls.length = 0;
      }
    }
  });
});
