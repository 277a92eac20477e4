#include "remote/input.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json.hpp"

namespace ostrel::remote {

namespace {

// Each reader leaves out unchanged when the key is missing or null, and says
// false when the key holds a value of another type.
bool readInputText(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = jsonFind(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readInputNumber(const Json& obj, std::string_view name, double& out) {
  const Json* v = jsonFind(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool readInputWhole(const Json& obj, std::string_view name, int& out) {
  const Json* v = jsonFind(obj, name);
  if (!v || v->is_null()) return true;
  constexpr auto lo = std::numeric_limits<int>::min();
  constexpr auto hi = std::numeric_limits<int>::max();
  if (v->is_number_integer()) {
    // Unsigned numbers are integers to the library too.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return false;
      out = static_cast<int>(u);
      return true;
    }
    const auto i = v->get<int64_t>();
    if (i < lo || i > hi) return false;
    out = static_cast<int>(i);
    return true;
  }
  if (v->is_number_float()) {
    // 1.0 is a whole number as a browser may write it; 1.5 is not.
    const double d = v->get<double>();
    if (!(d >= lo && d <= hi) || std::floor(d) != d) return false;
    out = static_cast<int>(d);
    return true;
  }
  return false;
}

bool readInputFlag(const Json& obj, std::string_view name, bool& out) {
  const Json* v = jsonFind(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

}  // namespace

Result<RemoteInput> parseRemoteInput(std::string_view text) {
  if (text.size() > kMaxRemoteInputMessage)
    return fail("remote input of " + std::to_string(text.size()) + " bytes is longer than " +
                std::to_string(kMaxRemoteInputMessage));
  // The whole message is one value: nothing may follow it.
  const Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("remote input is not JSON");
  if (!j.is_object()) return fail("remote input is not a JSON object");

  RemoteInput in;
  std::string_view wrong;
  if (!readInputText(j, "type", in.type)) wrong = "type";
  else if (!readInputText(j, "action", in.action)) wrong = "action";
  else if (!readInputNumber(j, "x", in.x)) wrong = "x";
  else if (!readInputNumber(j, "y", in.y)) wrong = "y";
  else if (!readInputWhole(j, "button", in.button)) wrong = "button";
  else if (!readInputNumber(j, "deltaY", in.deltaY)) wrong = "deltaY";
  else if (!readInputText(j, "code", in.code)) wrong = "code";
  else if (!readInputText(j, "key", in.key)) wrong = "key";
  else if (!readInputFlag(j, "altKey", in.altKey)) wrong = "altKey";
  else if (!readInputFlag(j, "ctrlKey", in.ctrlKey)) wrong = "ctrlKey";
  else if (!readInputFlag(j, "metaKey", in.metaKey)) wrong = "metaKey";
  else if (!readInputFlag(j, "shiftKey", in.shiftKey)) wrong = "shiftKey";
  if (!wrong.empty()) return fail("remote input: \"" + std::string(wrong) + "\" has a value of the wrong type");
  return in;
}

Result<void> dispatchRemoteInput(const RemoteInput& in, RemoteInputSink& sink) {
  if (in.type == "pointer") return sink.pointer(in);
  if (in.type == "wheel") return sink.wheel(in);
  if (in.type == "key") return sink.key(in);
  return fail("unsupported remote input");
}

}  // namespace ostrel::remote
