#pragma once
// Lenient JSON reading for service replies and files: keys match in any
// letter case (an exact match wins), and a missing or wrongly typed value
// reads as empty.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

using Json = nlohmann::json;
// Keeps keys in insertion order, for files whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;

const Json* jsonFind(const Json& obj, std::string_view key);
std::string jsonString(const Json& obj, std::string_view key);
int64_t jsonInt(const Json& obj, std::string_view key);
double jsonNumber(const Json& obj, std::string_view key);
bool jsonBool(const Json& obj, std::string_view key);
// Present and a boolean.
std::optional<bool> jsonOptBool(const Json& obj, std::string_view key);
// The object or array under key, or an empty one.
Json jsonObject(const Json& obj, std::string_view key);
Json jsonArray(const Json& obj, std::string_view key);

// Arrays and objects nested deeper than this are refused when decoding.
inline constexpr int kMaxJsonDepth = 512;
// Most values (and object keys) in one document: far beyond any record of the
// service, far below what would exhaust a player's memory.
inline constexpr size_t kMaxJsonValues = 250000;

// Decodes the first JSON value of text (what follows it is ignored). An empty
// text, a value nested deeper than kMaxJsonDepth, and one holding more than
// kMaxJsonValues values, are errors.
Result<Json> parseFirstJson(std::string_view text);

}  // namespace ostrel
