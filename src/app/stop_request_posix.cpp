#include <pthread.h>

#include <csignal>
#include <thread>

#include "app/stop_request.hpp"

namespace ostrel {

namespace {
sigset_t gSignals;
}

void prepareStopRequests() {
  sigemptyset(&gSignals);
  sigaddset(&gSignals, SIGINT);
  sigaddset(&gSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &gSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// The signal wait is a thread for the life of the process: a stop request
// may come at any moment until the exit, and sigwait ends only with a
// signal, so nothing could join it; it holds nothing that goes away.
void watchStopRequests(std::function<void()> onRequest) {
  std::thread([onRequest = std::move(onRequest)] {
    int sig = 0;
    if (sigwait(&gSignals, &sig) != 0) return;
    onRequest();
    for (;;) sigwait(&gSignals, &sig);
  }).detach();
}

void stopRequestsDone() {}

}  // namespace ostrel
