#pragma once
// What the operator of a remote session does with the screen: one JSON text
// message per pointer move or click, wheel turn or key, and the dispatch of
// each to the code that plays it on this machine.
//
// A key's code and character are what the operator types, passwords among
// them: they are never printed.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::remote {

// Longer messages are ignored unread.
inline constexpr size_t kMaxRemoteInputMessage = 4096;

struct RemoteInput {
  std::string type;    // "pointer", "wheel" or "key"
  std::string action;  // pointer: "move", "down", "up"; key: "down", "up"
  // Pointer position as fractions of the screen, 0 (left, top) to 1.
  double x = 0;
  double y = 0;
  int button = 0;  // 0 left, 1 middle, 2 right
  double deltaY = 0;
  std::string code;  // the physical key ("KeyA", "Enter", "F5")
  std::string key;   // the character or key name it gave ("a", "Enter")
  // Modifier states as the operator's browser saw them. They are read but not
  // acted on: the modifier keys come as key messages of their own.
  bool altKey = false;
  bool ctrlKey = false;
  bool metaKey = false;
  bool shiftKey = false;

  bool operator==(const RemoteInput&) const = default;
};

// The input a text message carries. Keys match in any letter case; missing
// keys (or null) keep their defaults. A message longer than
// kMaxRemoteInputMessage, one that is not a JSON object, or one whose key
// holds a value of the wrong type (a button that is not a whole number that
// fits) is an error, and the message is ignored. The errors never quote the
// message.
Result<RemoteInput> parseRemoteInput(std::string_view text);

// The code that plays inputs on this machine, one kind at a time.
class RemoteInputSink {
public:
  virtual ~RemoteInputSink() = default;
  virtual Result<void> pointer(const RemoteInput& in) = 0;
  virtual Result<void> wheel(const RemoteInput& in) = 0;
  virtual Result<void> key(const RemoteInput& in) = 0;
};

// Hands in to the sink's function for its type ("pointer", "wheel", "key",
// exactly) and returns its result; any other type is "unsupported remote
// input".
Result<void> dispatchRemoteInput(const RemoteInput& in, RemoteInputSink& sink);

}  // namespace ostrel::remote
