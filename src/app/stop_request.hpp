#pragma once
// Requests to stop from outside the process: SIGINT and SIGTERM on Linux; on
// Windows the console control events (Ctrl+C, Ctrl+Break, the console
// closed, log-off, shutdown). Each ends the player the same clean way.
#include <functional>

namespace ostrel {

// Call first, before any thread starts: on Linux the signals are blocked for
// every thread so that only the watcher takes them.
void prepareStopRequests();
// Starts the one task that waits for the first request and calls onRequest.
// Later requests are taken and ignored.
void watchStopRequests(std::function<void()> onRequest);
// The clean stop is over. Windows ends the process as soon as the handler of
// a close, log-off or shutdown event returns, so that handler waits for this.
void stopRequestsDone();

}  // namespace ostrel
