#pragma once
// Pauses of the kiosk to the desktop and its resumes, from wherever they
// come: the shell page's chords through the beacon, the maintenance hotkeys,
// the session monitor and a second start of the player. One worker runs them
// one after another in the order they arrived, so that an exit from one
// source followed by a resume from another never ends paused, and no source
// waits for the browser to stop or start.
#include <chrono>

#include "base/service.hpp"
#include "player/playback.hpp"

namespace ostrel {

class KioskControl {
public:
  // How long a pause lasts unless a resume ends it sooner.
  static constexpr std::chrono::minutes kPauseFor{10};

  explicit KioskControl(Playback& playback) : playback_(playback) {}
  KioskControl(const KioskControl&) = delete;
  KioskControl& operator=(const KioskControl&) = delete;

  // Queue a pause for kPauseFor, or a resume; both return at once.
  void pause();
  void resume();
  // Waits until every request queued so far has run.
  void drain();

private:
  Playback& playback_;
  // Last: it goes first, dropping the requests still waiting once the one
  // under way has finished.
  SerialWorker worker_;
};

}  // namespace ostrel
