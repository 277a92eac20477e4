#pragma once
// The standard output the process started with. Log capture replaces the
// process's standard output with a pipe; children whose output should reach
// the real console (the kiosk browser) get this one instead.
namespace ostrel {

int realStdoutFd();
void setRealStdoutFd(int fd);

}  // namespace ostrel
