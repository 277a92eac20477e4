#include "render/shell_page.hpp"

#include <filesystem>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "render/brand_mark.hpp"

namespace ostrel {

namespace {

// Self-contained: styles, script and (after substitution) the brand mark are
// all inside, so the standby and pairing views need no network.
constexpr std::string_view kTemplate = R"ZNSHELL(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zarnith Signage Player</title>
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; background: #000; color: #fff; font-family: Arial, Helvetica, sans-serif; }
body::-webkit-scrollbar { display: none; }
#fallback { position: fixed; inset: 0; z-index: 2; box-sizing: border-box; display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 2.2vmin; text-align: center; padding: 6vmin; background: radial-gradient(circle at 50% 42%, #101a24 0%, #05080d 48%, #000 100%); }
.standby-logo { height: 9vmin; max-height: 110px; width: auto; filter: invert(1); opacity: .94; }
.standby-brand { font-weight: bold; color: #fff; letter-spacing: .28em; font-size: clamp(22px, 3vmin, 52px); }
.standby-state { font-weight: bold; color: #00d084; font-size: clamp(20px, 2.8vmin, 46px); }
.standby-message { color: #9aa4b2; font-size: clamp(16px, 1.8vmin, 30px); line-height: 1.45; max-width: 70vw; }
.standby-online { text-transform: uppercase; font-weight: bold; color: #00d084; background: rgba(0,208,132,.08); border: 1px solid rgba(0,208,132,.35); border-radius: 999px; padding: .45em 1.2em; letter-spacing: .08em; font-size: clamp(13px, 1.25vmin, 22px); }
#pairing { position: fixed; inset: 0; z-index: 2; box-sizing: border-box; display: none; flex-direction: column; align-items: center; justify-content: center; gap: 2.4vmin; text-align: center; padding: 5vmin; background: #000; }
.logo { height: 11vmin; width: auto; filter: invert(1); }
.brand { color: #9aa4b2; font-size: 3vmin; letter-spacing: 0.4em; }
.hint { text-transform: uppercase; color: #9aa4b2; font-size: 2.4vmin; letter-spacing: 0.3em; }
.code { font-weight: bold; color: #fff; font-size: clamp(64px, 15vmin, 220px); letter-spacing: 0.12em; font-variant-numeric: tabular-nums; white-space: nowrap; }
.sub { color: #6b7280; font-size: 2.3vmin; }
.maintenance { display: flex; gap: 3vmin; margin-top: 2vmin; padding: 1.4vmin 2.4vmin; background: #090d12; border: 1px solid #26303d; border-radius: 10px; color: #9aa4b2; font-size: clamp(12px, 1.6vmin, 20px); }
.maintenance .entry { display: flex; align-items: center; gap: 1vmin; }
.maintenance kbd { font-family: inherit; color: #fff; background: #111822; border: 1px solid #26303d; border-bottom: 3px solid #26303d; border-radius: 6px; padding: .2em .6em; }
#fallback-video { position: fixed; inset: 0; z-index: 2; width: 100%; height: 100%; object-fit: cover; background: #000; display: none; }
#frame, #frame-next { position: fixed; inset: 0; width: 100%; height: 100%; border: 0; display: none; background: #000; }
/* The next item loads in full size beneath the one on screen (the opaque
   frame above hides it) and changes places with it once painted. */
#frame { z-index: 1; }
#frame-next { z-index: 0; pointer-events: none; }
</style>
</head>
<body>
<div id="fallback">
  <img class="standby-logo" src="__ZN_MARK_SRC__" alt="Zarnith">
  <div class="standby-brand">ZARNITH</div>
  <div class="standby-state">ZARNITH READY</div>
  <div class="standby-message" id="fallback-message">Connected and ready. Assign a presentation from Plotwell.</div>
  <div class="standby-online">Player online</div>
</div>
<div id="pairing">
  <img class="logo" src="__ZN_MARK_SRC__" alt="Zarnith">
  <div class="brand">ZARNITH</div>
  <div class="hint">Enter this pairing code in your dashboard</div>
  <div class="code" id="pairing-code"></div>
  <div class="sub">Devices &rarr; Pair Media Player &middot; The code refreshes automatically if it expires</div>
  <div class="maintenance" role="group" aria-label="Kiosk maintenance shortcuts">
    <div class="entry"><kbd>Ctrl + Shift + Q</kbd><span>Exit kiosk for 10 minutes</span></div>
    <div class="entry"><kbd>Ctrl + Shift + K</kbd><span>Return to kiosk</span></div>
  </div>
</div>
<video id="fallback-video" autoplay loop muted playsinline></video>
<iframe id="frame" title="playlist" allow="autoplay; fullscreen"></iframe>
<iframe id="frame-next" title="playlist" allow="autoplay; fullscreen"></iframe>
<script>
(function () {
  'use strict';
  var DEFAULT_MESSAGE = 'Connected and ready. Assign a presentation from Plotwell.';
  var POLL_MS = 3000;
  var IDLE_RETRY_MS = 2000;
  var ALIVE_MS = 5000;
  // A next page that never finishes loading must not hold up the rotation.
  var LOAD_CAP_MS = 5000;

  var state = {
    items: [],
    index: 0,
    timer: null,
    message: DEFAULT_MESSAGE,
    fallbackVideoUrl: '',
    pairing: null,
    beaconPort: 0,
    beaconKey: '',
    itemsSig: undefined,
    currentUrl: undefined,
    nextUrl: undefined,
    nextPainted: false,
    ready: null,
    shownId: '',
    aliveTarget: ''
  };

  var fallback = document.getElementById('fallback');
  var fallbackMessage = document.getElementById('fallback-message');
  var pairing = document.getElementById('pairing');
  var pairingCode = document.getElementById('pairing-code');
  var video = document.getElementById('fallback-video');
  // Two frames change places: 'frame' is on screen, 'frame-next' beneath it
  // loads the next item or stays blank.
  var shown = document.getElementById('frame');
  var spare = document.getElementById('frame-next');

  function show(el, how) { el.style.display = how || 'block'; }
  function hide(el) { el.style.display = 'none'; }
  function stopVideo() { try { video.pause(); } catch (e) {} hide(video); }

  function clearTimer() {
    if (state.timer) { clearTimeout(state.timer); state.timer = null; }
    // A swap waiting for the next page waits on that same timer (its cap).
    state.ready = null;
  }

  function formatCode(code) {
    var text = String(code).trim();
    if (text.length === 6) return text.slice(0, 3) + ' ' + text.slice(3);
    return text;
  }

  function beaconCall(path) {
    if (!state.beaconPort || !state.beaconKey) return;
    try {
      fetch('http://127.0.0.1:' + state.beaconPort + path, { mode: 'no-cors' }).catch(function () {});
    } catch (e) {}
  }

  function reportPlayed(item, seconds) {
    if (!item || !item.id) return;
    beaconCall('/played?id=' + encodeURIComponent(item.id) + '&seconds=' + seconds +
               '&key=' + encodeURIComponent(state.beaconKey));
  }
  function requestExit() { beaconCall('/exit?key=' + encodeURIComponent(state.beaconKey)); }
  function requestResume() { beaconCall('/resume?key=' + encodeURIComponent(state.beaconKey)); }
  // Tells the kiosk watchdog that the page runs, and what it shows.
  function reportAlive() {
    beaconCall('/alive?key=' + encodeURIComponent(state.beaconKey) + '&item=' + encodeURIComponent(state.shownId));
  }

  // A frame put out of sight stops its videos, sound and timers.
  function blank(el) {
    var src = el.getAttribute('src');
    if (src && src !== 'about:blank') el.src = 'about:blank';
  }

  function dropNext() {
    state.nextUrl = undefined;
    state.nextPainted = false;
    blank(spare);
  }

  // Runs fn once the frames drawn after this moment have reached the screen.
  function afterPaint(fn) {
    requestAnimationFrame(function () { requestAnimationFrame(fn); });
  }

  function frameLoaded(el) {
    if (el !== spare || state.nextUrl === undefined) return;
    // The blank page that put this frame out of use may finish loading after
    // the next address was set: that load is not the next page's.
    try {
      if (el.contentWindow.location.href === 'about:blank' && state.nextUrl !== 'about:blank') return;
    } catch (e) {}
    var url = state.nextUrl;
    afterPaint(function () {
      if (el !== spare || state.nextUrl !== url) return;
      state.nextPainted = true;
      if (state.ready) state.ready();
    });
  }
  shown.addEventListener('load', function () { frameLoaded(this); });
  spare.addEventListener('load', function () { frameLoaded(this); });

  function swapFrames() {
    var old = shown;
    shown = spare;
    spare = old;
    old.id = 'frame-next';
    shown.id = 'frame';
    show(shown);
    state.currentUrl = state.nextUrl;
    state.nextUrl = undefined;
    state.nextPainted = false;
    blank(spare);
  }

  function showIdle() {
    hide(shown);
    hide(spare);
    if (state.nextUrl !== undefined) dropNext();
    state.shownId = '';
    if (state.pairing && state.pairing.code) {
      stopVideo();
      hide(fallback);
      pairingCode.textContent = formatCode(state.pairing.code);
      show(pairing, 'flex');
      return;
    }
    hide(pairing);
    if (state.fallbackVideoUrl) {
      hide(fallback);
      if (video.getAttribute('src') !== state.fallbackVideoUrl) {
        video.setAttribute('src', state.fallbackVideoUrl);
        video.load();
      }
      show(video);
      try {
        var started = video.play();
        if (started && started.catch) started.catch(function () {});
      } catch (e) {}
      return;
    }
    stopVideo();
    show(fallback, 'flex');
    fallbackMessage.textContent = state.message || DEFAULT_MESSAGE;
  }

  // The item is on screen: its time runs from now.
  function showItem(item, seconds) {
    clearTimer();
    stopVideo();
    hide(pairing);
    hide(fallback);
    show(shown);
    state.shownId = item && item.id != null ? String(item.id) : '';
    state.timer = setTimeout(function () {
      // Cleared first, so a fault below lets the next poll restart the chain.
      state.timer = null;
      reportPlayed(item, seconds);
      state.index = state.items.length ? (state.index + 1) % state.items.length : 0;
      playNext();
      // A browser fires a timer beyond 2^31-1 ms at once; such an item would
      // spin the rotation and flood the service with reports.
    }, Math.min(seconds * 1000, 2147483647));
  }

  function playNext() {
    if (!state.items.length) {
      showIdle();
      state.timer = setTimeout(playNext, IDLE_RETRY_MS);
      return;
    }
    var item = state.items[state.index];
    var seconds = parseInt(item && item.durationSeconds, 10);
    if (!seconds) seconds = 10;
    if (seconds < 1) seconds = 1;
    var url = item && item.url;
    // The same address is never loaded again, so one item (or the same page
    // twice in a row) keeps running without a blink.
    if (!url || url === state.currentUrl) {
      if (state.nextUrl !== undefined) dropNext();
      showItem(item, seconds);
      return;
    }
    // Whatever is on screen stays there until the next page has loaded and
    // been painted beneath it; only then do the frames change places.
    if (url !== state.nextUrl) {
      state.nextUrl = url;
      state.nextPainted = false;
      spare.src = url;
    }
    show(spare);
    state.ready = function () {
      swapFrames();
      showItem(item, seconds);
    };
    if (state.nextPainted) {
      state.ready();
      return;
    }
    state.timer = setTimeout(function () {
      state.timer = null;
      if (state.ready) state.ready();
    }, LOAD_CAP_MS);
  }

  function loadPlaylist() {
    return fetch('playlist.json?ts=' + Date.now())
      .then(function (res) {
        if (!res.ok) return null;
        return res.json();
      })
      .then(function (data) {
        if (!data || typeof data !== 'object' || !Array.isArray(data.items)) return;
        var sig = JSON.stringify(data.items);
        var changed = sig !== state.itemsSig;
        state.itemsSig = sig;
        state.items = data.items;
        state.fallbackVideoUrl = data.fallbackVideoUrl || '';
        state.pairing = data.pairing || null;
        state.beaconPort = data.beaconPort || 0;
        state.beaconKey = data.beaconKey || '';
        if (data.message) state.message = data.message;
        if (state.index >= state.items.length) state.index = 0;
        if (changed) {
          state.index = 0;
          clearTimer();
        }
        if (!state.timer && state.items.length) playNext();
        if (!state.items.length) showIdle();
        // A beacon seen for the first time (or a new one after a restart of
        // the player) hears from the page at once, not up to 5 s later.
        var target = state.beaconPort && state.beaconKey ? state.beaconPort + '/' + state.beaconKey : '';
        if (target && target !== state.aliveTarget) reportAlive();
        state.aliveTarget = target;
      })
      .catch(function () {});
  }

  window.addEventListener('keydown', function (e) {
    if (!e.ctrlKey || !e.shiftKey) return;
    if (e.key === 'Q' || e.key === 'q') {
      e.preventDefault();
      requestExit();
    } else if (e.key === 'K' || e.key === 'k') {
      e.preventDefault();
      requestResume();
    }
  });

  loadPlaylist();
  setInterval(loadPlaylist, POLL_MS);
  setInterval(reportAlive, ALIVE_MS);
})();
</script>
</body>
</html>
)ZNSHELL";

}  // namespace

std::string_view playlistShellTemplate() { return kTemplate; }

std::string brandMarkDataUrl() { return "data:image/png;base64," + base64Encode(zarnithMarkPng()); }

std::string playlistShellHtml() {
  const std::string mark = brandMarkDataUrl();
  std::string page;
  std::string_view rest = kTemplate;
  for (size_t at; (at = rest.find(kMarkPlaceholder)) != std::string_view::npos;) {
    page.append(rest.substr(0, at));
    page.append(mark);
    rest.remove_prefix(at + kMarkPlaceholder.size());
  }
  page.append(rest);
  return page;
}

Result<void> writePlaylistShell(const std::string& path) {
  fs::path target(path);
  std::error_code ec;
  if (fs::is_directory(target, ec)) target /= "playlist.html";
  return writeFileAtomic(target, playlistShellHtml(), 0644);
}

}  // namespace ostrel
