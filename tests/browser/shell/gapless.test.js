// Item changes without a blank screen and on time: the next page loads ahead
// of its time beneath the one on screen and takes its place at its time, or,
// when it is late, once loaded and painted.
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
  test('a next page still loading at its time leaves the old item on screen until painted', async () => {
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
      // Asked for ahead of its time, with page time standing still.
      await hold.seen('held');

      await s.advance(2000);
      // The first item is reported at the end of its time, not when the next one shows.
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(played(), [['L1', '2']]);
      // Time (animation frames included) passes while the next page loads.
      await s.advance(1000);
      const loading = await s.view();
      assert.equal(loading.frameSrc, s.url('a'));
      assert.equal(loading.nextSrc, s.url('held'));
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.a), 'still red while the next page loads');

      hold.release('held');
      const v = await s.waitView((x) => x.frameSrc === s.url('held'), 'held page on screen');
      // The page put out of sight loads the next item afresh, ahead of its time.
      assert.equal(v.nextSrc, s.url('a'));
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.b), 'green page on screen');
      assert.deepEqual(await s.swaps(), [s.url('a'), s.url('held')]);
      assert.deepEqual(s.frameLoads, [s.url('a'), s.url('held'), s.url('a')]);

      // Its time runs from the moment it is on screen.
      const [, shownAt] = await s.swapTimes();
      await s.advanceTo(shownAt + 2999);
      assert.deepEqual(played(), [['L1', '2']]);
      await s.advanceTo(shownAt + 3000);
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
        // The new second item loads ahead beneath the new first one.
        const v = await s.waitView((x) => x.frameSrc === first && x.nextSrc === s.url('b'), 'new first item');
        assert.equal(v.frame, true);
        // The held page was dropped and never shown; the cut item is not reported.
        assert.deepEqual(await s.swaps(), onScreen ? [s.url('a')] : [s.url('a'), s.url('c')]);
        assert.deepEqual(s.frameLoads, onScreen
          ? [s.url('a'), s.url(held), s.url('b')]
          : [s.url('a'), s.url(held), s.url('c'), s.url('b')]);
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

  test('the next page loads beneath ahead of its time and takes the screen exactly at it', async () => {
    const s = await ShellPage.open(browser);
    try {
      await s.recordSwaps();
      s.writeState({
        items: [
          { id: 'L1', url: s.url('a'), durationSeconds: 10 },
          { id: 'L2', url: s.url('b'), durationSeconds: 4 },
          { id: 'L3', url: s.url('c'), durationSeconds: 5 },
        ],
        ...beaconState(),
      });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
      const [t0] = await s.swapTimes();

      // Three seconds before its time, not earlier.
      await s.advanceTo(t0 + 6999);
      assert.equal((await s.view()).nextSrc, null);
      await s.advanceTo(t0 + 7000);
      assert.equal((await s.view()).nextSrc, s.url('b'));
      await s.waitLoadedBeneath(s.url('b'));
      // Loaded and laid out in full size beneath the page on screen, which hides it.
      const beneath = await s.page.evaluate(() => {
        const style = (id) => getComputedStyle(document.getElementById(id));
        return {
          shown: style('frame-next').display !== 'none',
          under: Number(style('frame-next').zIndex) < Number(style('frame').zIndex),
          width: document.getElementById('frame-next').getBoundingClientRect().width,
        };
      });
      assert.deepEqual(beneath, { shown: true, under: true, width: 1280 });
      await s.advanceTo(t0 + 9999);
      assert.equal((await s.view()).frameSrc, s.url('a'));
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.a), 'still red');
      assert.deepEqual(played(), []);

      // At its time, with no animation frame in between.
      await s.advanceTo(t0 + 10000);
      let v = await s.view();
      assert.deepEqual([v.frameSrc, v.nextSrc], [s.url('b'), 'about:blank'], 'swapped; the old page stopped');
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.b), 'green');
      await waitCalls(beacon, 1, ['/played']);
      assert.deepEqual(played(), [['L1', '10']]);

      await s.advanceTo(t0 + 11000);
      assert.equal((await s.view()).nextSrc, s.url('c'));
      await s.waitLoadedBeneath(s.url('c'));
      await s.advanceTo(t0 + 14000);
      v = await s.view();
      assert.equal(v.frameSrc, s.url('c'));
      assert.ok(near(await s.centreColour(), PAGE_COLOURS.c), 'blue');
      assert.deepEqual(await s.swapTimes(), [t0, t0 + 10000, t0 + 14000]);
      assert.deepEqual(s.frameLoads, [s.url('a'), s.url('b'), s.url('c')]);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('late timers do not add up: every item starts on the schedule', async () => {
    const s = await ShellPage.open(browser);
    try {
      await s.recordSwaps();
      const items = [['L1', 'a', 2], ['L2', 'b', 3], ['L3', 'c', 1]];
      s.writeState({ items: items.map(([id, p, d]) => ({ id, url: s.url(p), durationSeconds: d })), ...beaconState() });
      await s.nextPoll();
      await s.waitView((v) => v.frameSrc === s.url('a'), 'first item');
      const [t0] = await s.swapTimes();
      // Four rounds; every item's end timer fires 40 ms late.
      const rounds = 4;
      let due = t0;
      const want = [t0];
      for (let k = 1; k <= rounds * items.length; k++) {
        const [, page] = items[k % items.length];
        due += items[(k - 1) % items.length][2] * 1000;
        await s.waitLoadedBeneath(s.url(page));
        await s.jumpTo(due + 40);
        await s.waitView((v) => v.frameSrc === s.url(page), `showing ${k}`, { tick: false });
        want.push(due + 40);
      }
      // Each showing starts 40 ms after its time and no later: twelve late
      // timers still leave the last showing 40 ms off the schedule, not 480.
      assert.deepEqual(await s.swapTimes(), want);
      await waitCalls(beacon, rounds * items.length, ['/played']);
      const wantPlayed = [];
      for (let k = 0; k < rounds * items.length; k++) wantPlayed.push([items[k % 3][0], String(items[k % 3][2])]);
      assert.deepEqual(played(), wantPlayed);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  test('a page painted a little late keeps the schedule; one later starts it again from its showing', async () => {
    const cases = [
      { name: 'a little late', late: 100, keeps: true },
      { name: 'a second late', late: 1000, keeps: false },
    ];
    for (const c of cases) {
      const held = `held-${c.late}`;
      const s = await openWithHeldPage(held);
      try {
        s.writeState({
          items: [
            { id: 'L1', url: s.url('a'), durationSeconds: 2 },
            { id: 'L2', url: s.url(held), durationSeconds: 3 },
            { id: 'L3', url: s.url('c'), durationSeconds: 2 },
          ],
          ...beaconState(),
        });
        await s.nextPoll();
        await s.waitView((v) => v.frameSrc === s.url('a'), `${c.name}: first item`);
        const [t0] = await s.swapTimes();
        await hold.seen(held);
        await s.advanceTo(t0 + 2000 + c.late);
        assert.equal((await s.view()).frameSrc, s.url('a'), `${c.name}: old item stays`);
        hold.release(held);
        await s.waitLoadedBeneath(s.url(held));
        await s.waitView((v) => v.frameSrc === s.url(held), `${c.name}: held page`);
        const [, shownAt] = await s.swapTimes();
        assert.ok(shownAt >= t0 + 2000 + c.late && shownAt <= t0 + 2000 + c.late + 100, `${c.name}: shown at ${shownAt - t0}`);

        const next = c.keeps ? t0 + 5000 : shownAt + 3000;
        await s.waitLoadedBeneath(s.url('c'));
        await s.advanceTo(next - 1);
        assert.equal((await s.view()).frameSrc, s.url(held), `${c.name}: before its end`);
        await s.advanceTo(next);
        assert.equal((await s.view()).frameSrc, s.url('c'), `${c.name}: at its end`);
        assert.equal((await s.swapTimes())[2], next, c.name);
        await waitCalls(beacon, 2, ['/played']);
        assert.deepEqual(played(), [['L1', '2'], ['L2', '3']], c.name);
      } finally {
        await s.close();
        beacon.calls.length = 0;
      }
    }
  });

  test('a playlist change while the next page waits loaded beneath restarts at the first item', async () => {
    // The new first item is the page loaded ahead, the page on screen, or another one.
    const cases = [
      { name: 'the page loaded ahead', first: 'b', swaps: ['a', 'b'], loads: ['a', 'b', 'c'] },
      { name: 'the page on screen', first: 'a', swaps: ['a'], loads: ['a', 'b', 'c'] },
      { name: 'another page', first: 'd', swaps: ['a', 'd'], loads: ['a', 'b', 'd', 'c'] },
    ];
    for (const c of cases) {
      const s = await ShellPage.open(browser);
      try {
        s.writePage('d', '<p>d</p>', [255, 255, 0]);
        await s.recordSwaps();
        s.writeState({
          items: [
            { id: 'L1', url: s.url('a'), durationSeconds: 10 },
            { id: 'L2', url: s.url('b'), durationSeconds: 10 },
          ],
          ...beaconState(),
        });
        await s.nextPoll();
        await s.waitView((v) => v.frameSrc === s.url('a'), `${c.name}: first item`);
        const [t0] = await s.swapTimes();
        await s.advanceTo(t0 + 7000);
        await s.waitLoadedBeneath(s.url('b'));

        s.writeState({
          items: [
            { id: 'N1', url: s.url(c.first), durationSeconds: 3 },
            { id: 'N2', url: s.url('c'), durationSeconds: 3 },
          ],
          ...beaconState(),
        });
        // The page read the first playlist just before the first item
        // showed, so a poll comes while the next page waits loaded.
        const changedAt = await s.pollNow();
        assert.ok(changedAt > t0 + 7048 && changedAt < t0 + 10000, `${c.name}: poll at ${changedAt - t0}`);
        // The new second item is loaded ahead beneath the new first one.
        await s.waitView((v) => v.frameSrc === s.url(c.first) && v.nextSrc === s.url('c'), `${c.name}: new first item`);
        assert.deepEqual(await s.swaps(), c.swaps.map((p) => s.url(p)), c.name);
        assert.deepEqual(s.frameLoads, c.loads.map((p) => s.url(p)), `${c.name}: loads`);
        // Its time runs from the change, or from its swap when it had to load.
        const times = await s.swapTimes();
        const started = c.swaps.length > 1 ? times.at(-1) : changedAt;
        if (c.first === 'b') assert.equal(started, changedAt, 'swapped at once');

        // The new first item runs its whole time, past the cut item's end;
        // the cut item is not reported.
        await s.waitLoadedBeneath(s.url('c'));
        await s.advanceTo(started + 2999);
        assert.equal((await s.view()).frameSrc, s.url(c.first), `${c.name}: new first item stays`);
        assert.deepEqual(played(), [], c.name);
        await s.advanceTo(started + 3000);
        assert.equal((await s.view()).frameSrc, s.url('c'), `${c.name}: second new item`);
        assert.equal((await s.swapTimes()).at(-1), started + 3000, c.name);
        await waitCalls(beacon, 1, ['/played']);
        assert.deepEqual(played(), [['N1', '3']], c.name);
        assert.deepEqual(s.errors, []);
      } finally {
        await s.close();
        beacon.calls.length = 0;
      }
    }
  });
});
