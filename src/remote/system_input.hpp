#pragma once
// This machine's pointer and keyboard for a remote session: user32's cursor,
// mouse and keyboard events on Windows, the X server's test extension
// (XTest) on the display of $DISPLAY elsewhere.
#include <memory>

#include "base/error.hpp"
#include "remote/input.hpp"

namespace ostrel::remote {

// Opens the machine's input; an error when there is none to play into (no
// X display).
Result<std::unique_ptr<RemoteInputSink>> openSystemInput();

}  // namespace ostrel::remote
