#pragma once
// Readers of widget settings (the "configJson" map) and the escaping helpers
// every widget uses for text that comes from outside.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"  // htmlEscape

namespace ostrel {

// Asset id -> local path of the cached file.
using AssetMap = std::map<std::string, std::string>;

// A JSON number as a 64-bit whole number (fractions truncated toward zero,
// values beyond the 64-bit range clamped to it); anything else gives the
// fallback.
long long getInt(const Json& data, std::string_view key, long long fallback);
// A JSON number as a double; anything else gives the fallback.
double cfgFloat(const Json& cfg, std::string_view key, double fallback);
// A JSON string as it is; any other kind reads as empty.
std::string cfgString(const Json& cfg, std::string_view key);
// A JSON boolean; any other kind keeps the default.
bool cfgBool(const Json& cfg, std::string_view key, bool fallback);
// True when the key holds a JSON number.
bool cfgIsNumber(const Json& cfg, std::string_view key);
// The first of keys holding a string that is not blank, trimmed; else "".
std::string firstNonEmpty(const Json& cfg, std::initializer_list<std::string_view> keys);

// Keeps A-Z a-z 0-9 space " ' , - _ and drops every other byte.
std::string safeCssFontFamily(std::string_view s);
// The trimmed value when it is # and 3 or 6 hex digits, else the fallback.
// The weather card keeps to this narrow form; widgets whose colours may be
// names or functions use cssColorOr.
std::string safeCSSColor(std::string_view value, std::string_view fallback);
// True when the value (already trimmed) is one CSS colour and nothing more: a
// named colour, transparent or currentColor (any letter case), #rgb, #rgba,
// #rrggbb, #rrggbbaa, or rgb()/rgba()/hsl()/hsla() holding only numbers,
// percentages and degrees separated by commas, or by spaces with an optional
// "/" before the alpha. A value that reaches an inline style must be no more
// than a colour: a ";" would add declarations of its own, url() would load.
bool isCssColor(std::string_view v);
// The trimmed value when it is a CSS colour (isCssColor), else the fallback.
std::string cssColorOr(std::string_view value, std::string_view fallback);
// True when the value (already trimmed) is an SVG paint this page allows: a
// CSS colour, none, or a reference to an element of the page, url(#id) with
// an id of letters, digits, "-" and "_".
bool isSvgPaint(std::string_view v);
// The trimmed value when it is an allowed SVG paint, else the fallback.
std::string svgPaintOr(std::string_view value, std::string_view fallback);
// The lower-cased path ends in a video extension.
bool isVideoPath(std::string_view path);
// A JSON string literal that cannot end a <script> element: < > & and the
// line/paragraph separators escaped as \uXXXX. Text that is not valid UTF-8
// gives "".
std::string scriptStringLiteral(std::string_view s);
// Shortest decimal that reads back to the same double; exponent form from
// 1e21 up and below 1e-4.
std::string shortestNumber(double v);

}  // namespace ostrel
