#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <spanstream>

#include "base/text.hpp"

namespace ostrel {

const Json* jsonFind(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalsFold(i.key(), key)) return &*i;
  return nullptr;
}

std::string jsonString(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t jsonInt(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole numbers written as floats are accepted; anything else reads as empty.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return 0;
}

double jsonNumber(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool jsonBool(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<bool> jsonOptBool(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

Json jsonObject(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  return v && v->is_object() ? *v : Json::object();
}

Json jsonArray(const Json& obj, std::string_view key) {
  const Json* v = jsonFind(obj, key);
  return v && v->is_array() ? *v : Json::array();
}

namespace {

struct JsonShape {
  bool tooDeep = false;
  bool tooMany = false;
};

// Whether the first value of text nests arrays and objects deeper than
// depthLimit, or holds more than valueLimit values. Copying or printing a
// parsed value recurses once per level, so a hostile reply of a few hundred
// kilobytes of "[" would otherwise overflow the stack long after it parsed;
// and every value costs a node of several times its two bytes of text
// ("1,"), so a few megabytes of tiny values would take hundreds of megabytes.
JsonShape jsonShape(std::string_view text, int depthLimit, size_t valueLimit) {
  JsonShape shape;
  if (text.empty() || (text.front() != '[' && text.front() != '{')) return shape;
  int depth = 0;
  size_t values = 1;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > depthLimit) {
        shape.tooDeep = true;
        return shape;
      }
      ++values;
    } else if (c == ',' || c == ':') {
      if (++values > valueLimit) {
        shape.tooMany = true;
        return shape;
      }
    } else if (c == ']' || c == '}') {
      // The first value ends here; what follows is not read.
      if (--depth <= 0) return shape;
    }
  }
  return shape;
}

}  // namespace

Result<Json> parseFirstJson(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return fail("unexpected end of JSON input");
  const JsonShape shape = jsonShape(text.substr(b), kMaxJsonDepth, kMaxJsonValues);
  if (shape.tooDeep) return fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  if (shape.tooMany) return fail("invalid JSON: more than " + std::to_string(kMaxJsonValues) + " values");
  // Stream extraction parses one value and leaves whatever follows it; the
  // stream reads the caller's text in place rather than a copy of it.
  std::ispanstream in{std::span<const char>(text.data() + b, text.size() - b)};
  try {
    Json out;
    in >> out;
    return out;
  } catch (const Json::exception& ex) {
    // The parser quotes the token it stopped at, which may be megabytes long.
    return fail("invalid JSON: " + clipText(ex.what()));
  }
}

}  // namespace ostrel
