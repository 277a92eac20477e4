#include "player/kiosk_control.hpp"

namespace ostrel {

void KioskControl::pause() {
  worker_.post([this] { playback_.pauseKiosk(kPauseFor); });
}

void KioskControl::resume() {
  worker_.post([this] { playback_.resumeKiosk(); });
}

void KioskControl::drain() { worker_.drain(); }

}  // namespace ostrel
