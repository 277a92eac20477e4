#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "player/kiosk_control.hpp"
#include "render/beacon.hpp"
#include "support/fake_kiosk.hpp"
#include "support/gate.hpp"
#include "support/process.hpp"
#include "unit/player/player_parts.hpp"

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrel::testing::FakeKiosk;
using ostrel::testing::Gate;

namespace {

constexpr const char* kKey = "beacon-key-of-this-run";

struct ControlFixture {
  ostrel::testing::TempDir tmp;
  fs::path dir = tmp.path();
  ManualClock clock;
  std::unique_ptr<ostrel::testing::PlayerParts> parts;
  FakeKiosk* kiosk = nullptr;
  // After playback: its requests call into it.
  std::unique_ptr<KioskControl> control;
  // The shell page's chords, handed to the same control; it goes first.
  std::unique_ptr<PlaybackBeacon> beacon;

  ControlFixture() {
    Config c = defaultConfig();
    c.cacheDir = (dir / "cache").string();
    parts = std::make_unique<ostrel::testing::PlayerParts>(c, (dir / "config.json").string(), clock);
    auto k = std::make_unique<FakeKiosk>();
    kiosk = k.get();
    parts->playback.setRenderer(std::move(k));
    control = std::make_unique<KioskControl>(parts->playback);
    KioskControl* ctl = control.get();
    beacon = std::make_unique<PlaybackBeacon>(
        kKey, BeaconActions{.onExit = [ctl] { ctl->pause(); }, .onResume = [ctl] { ctl->resume(); }});
  }
  std::vector<std::string> events() {
    std::lock_guard lk(kiosk->mu);
    return kiosk->events;
  }
  bool paused() const { return parts->playback.kioskPausedActive(); }
  // A chord from the shell page, handed over to the control.
  void chord(const std::string& route) {
    ServerRequest r;
    r.method = "GET";
    r.path = route;
    r.target = route + "?key=" + kKey;
    r.query = std::string("key=") + kKey;
    r.remoteAddress = "127.0.0.1";
    ASSERT_EQ(beacon->handle(r).status, 204) << route;
    beacon->drainActions();
  }
};

enum class Source { Hotkeys, SessionMonitor, SecondStart, Beacon };
enum class Ask { Pause, Resume };
struct Request {
  Source from;
  Ask ask;
};

}  // namespace

TEST(KioskControl, RequestsFromEverySourceRunInTheOrderTheyArrived) {
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::vector<std::string> events;  // after the first resume's start
    bool pausedAfter;
  } cases[] = {
      {"exit chord, then a resume from the session",
       {{Source::Beacon, Ask::Pause}, {Source::SessionMonitor, Ask::Resume}},
       {"stop", "start"},
       false},
      {"resume from a second start, then the exit hotkey",
       {{Source::SecondStart, Ask::Resume}, {Source::Hotkeys, Ask::Pause}},
       {"start", "stop"},
       true},
      {"exit hotkey, resume chord, exit chord",
       {{Source::Hotkeys, Ask::Pause}, {Source::Beacon, Ask::Resume}, {Source::Beacon, Ask::Pause}},
       {"stop", "start", "stop"},
       true},
      {"exit chord, exit hotkey, resume from the session",
       {{Source::Beacon, Ask::Pause}, {Source::Hotkeys, Ask::Pause}, {Source::SessionMonitor, Ask::Resume}},
       {"stop", "stop", "start"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlFixture f;
    // The first request, a resume, is held inside its browser start: every
    // other request arrives while it is under way.
    Gate entered, release;
    f.kiosk->duringStart = [&] {
      entered.open();
      release.wait();
    };
    f.control->resume();
    ASSERT_TRUE(entered.wait());
    for (const Request& r : c.requests) {
      if (r.from == Source::Beacon) {
        f.chord(r.ask == Ask::Pause ? "/exit" : "/resume");
        continue;
      }
      // Each of the other sources asks from a task of its own, and none of
      // them waits for the request under way.
      auto asked = std::async(std::launch::async, [&] {
        if (r.ask == Ask::Pause) f.control->pause();
        else f.control->resume();
      });
      ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    }
    EXPECT_TRUE(f.events().empty()) << "nothing overtakes the request under way";
    release.open();
    f.control->drain();
    std::vector<std::string> want{"start"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(f.events(), want);
    EXPECT_EQ(f.paused(), c.pausedAfter);
  }
}

TEST(KioskControl, APauseLastsTenMinutesFromTheLatestExit) {
  ControlFixture f;
  f.control->pause();
  f.control->drain();
  EXPECT_TRUE(f.paused());
  EXPECT_EQ(f.events(), std::vector<std::string>{"stop"});
  f.clock.advance(10min - 1s);
  EXPECT_TRUE(f.paused());
  f.clock.advance(1s);
  EXPECT_FALSE(f.paused());

  // A second exit counts its ten minutes afresh.
  f.chord("/exit");
  f.control->drain();
  f.clock.advance(5min);
  f.control->pause();
  f.control->drain();
  f.clock.advance(9min);
  EXPECT_TRUE(f.paused());
  f.clock.advance(1min);
  EXPECT_FALSE(f.paused());

  // A resume ends a pause early and brings the browser back at once.
  f.control->pause();
  f.control->resume();
  f.control->drain();
  EXPECT_FALSE(f.paused());
  EXPECT_EQ(f.events().back(), "start");
  EXPECT_EQ(f.kiosk->lastPage, (f.dir / "cache" / "playlist.html").string());
}
