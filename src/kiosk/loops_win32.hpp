#pragma once
// What can be seen from outside of the Windows loops: the thread the hotkey
// messages go to, how the registrations fared so far, and how many resumes
// the session window has started. Windows only.
#include "kiosk/input.hpp"

namespace ostrel::kiosk {

// The id of the thread that runs a loop made by startKioskHotkeys; 0 for
// another kind of loop, and until the thread's message queue exists.
unsigned long hotkeyThreadId(const InputLoop& loop);
// How many RegisterHotKey calls of that loop have failed so far (0 for
// another kind of loop).
int hotkeyFailures(const InputLoop& loop);
// How many resume actions the window of a loop made by startSessionMonitor
// has started so far, counted when the session change arrives (0 for
// another kind of loop).
int sessionResumesStarted(const InputLoop& loop);

}  // namespace ostrel::kiosk
