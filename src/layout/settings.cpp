#include "layout/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace ostrel {

namespace {

const Json* cfgFind(const Json& cfg, std::string_view key) {
  // Settings keys are matched exactly: the editor writes them, and two keys
  // differing only in case are two settings.
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &*it;
}

long long saturate(double d) {
  using Limits = std::numeric_limits<long long>;
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // 2^63 is the first double above the range; -2^63 itself is in it.
  if (d >= -static_cast<double>(Limits::min())) return Limits::max();
  if (d <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<long long>(d);
}

}  // namespace

long long getInt(const Json& data, std::string_view key, long long fallback) {
  const Json* v = cfgFind(data, key);
  if (!v) return fallback;
  // The parser keeps integers from 2^63 to 2^64-1 as unsigned; is_number_integer
  // is true for those too, so they are told apart first rather than wrapped.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<long long>::max();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return saturate(v->get<double>());
  return fallback;
}

double cfgFloat(const Json& cfg, std::string_view key, double fallback) {
  const Json* v = cfgFind(cfg, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

std::string cfgString(const Json& cfg, std::string_view key) {
  const Json* v = cfgFind(cfg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool cfgBool(const Json& cfg, std::string_view key, bool fallback) {
  const Json* v = cfgFind(cfg, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

bool cfgIsNumber(const Json& cfg, std::string_view key) {
  const Json* v = cfgFind(cfg, key);
  return v && v->is_number();
}

std::string firstNonEmpty(const Json& cfg, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string s = trimSpace(cfgString(cfg, k));
    if (!s.empty()) return s;
  }
  return {};
}

std::string safeCssFontFamily(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '"' || c == '\'' || c == ',' || c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

std::string safeCSSColor(std::string_view value, std::string_view fallback) {
  std::string v = trimSpace(value);
  if ((v.size() == 4 || v.size() == 7) && v[0] == '#') {
    bool hex = true;
    for (size_t i = 1; i < v.size(); ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(v[i]));
    if (hex) return v;
  }
  return std::string(fallback);
}

namespace {

// The CSS named colours, lower case and sorted for binary search.
constexpr std::array<std::string_view, 148> kCssColorNames = {
    "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanchedalmond",
    "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse", "chocolate", "coral",
    "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue", "darkcyan", "darkgoldenrod", "darkgray",
    "darkgreen", "darkgrey", "darkkhaki", "darkmagenta", "darkolivegreen", "darkorange", "darkorchid",
    "darkred", "darksalmon", "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey",
    "darkturquoise", "darkviolet", "deeppink", "deepskyblue", "dimgray", "dimgrey", "dodgerblue",
    "firebrick", "floralwhite", "forestgreen", "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod",
    "gray", "green", "greenyellow", "grey", "honeydew", "hotpink", "indianred", "indigo", "ivory", "khaki",
    "lavender", "lavenderblush", "lawngreen", "lemonchiffon", "lightblue", "lightcoral", "lightcyan",
    "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey", "lightpink", "lightsalmon",
    "lightseagreen", "lightskyblue", "lightslategray", "lightslategrey", "lightsteelblue", "lightyellow",
    "lime", "limegreen", "linen", "magenta", "maroon", "mediumaquamarine", "mediumblue", "mediumorchid",
    "mediumpurple", "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
    "mediumvioletred", "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite", "navy",
    "oldlace", "olive", "olivedrab", "orange", "orangered", "orchid", "palegoldenrod", "palegreen",
    "paleturquoise", "palevioletred", "papayawhip", "peachpuff", "peru", "pink", "plum", "powderblue",
    "purple", "rebeccapurple", "red", "rosybrown", "royalblue", "saddlebrown", "salmon", "sandybrown",
    "seagreen", "seashell", "sienna", "silver", "skyblue", "slateblue", "slategray", "slategrey", "snow",
    "springgreen", "steelblue", "tan", "teal", "thistle", "tomato", "turquoise", "violet", "wheat", "white",
    "whitesmoke", "yellow", "yellowgreen",
};
static_assert(std::ranges::is_sorted(kCssColorNames), "binary search needs the names sorted");

// No colour this page accepts comes near this length; a longer value is
// refused before any parsing.
constexpr size_t kMaxColorLength = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexColor(std::string_view v) {
  if (v.empty() || v[0] != '#') return false;
  size_t n = v.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One number of a colour function at in[i]: an optional sign, digits with
// an optional fraction, then "%" or "deg" or no unit. Advances i past it.
bool readColorNumber(std::string_view in, size_t& i) {
  if (i < in.size() && (in[i] == '+' || in[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < in.size() && isDigit(in[i]); ++i) ++digits;
  if (i < in.size() && in[i] == '.') {
    ++i;
    size_t fraction = 0;
    for (; i < in.size() && isDigit(in[i]); ++i) ++fraction;
    if (fraction == 0) return false;
    digits += fraction;
  }
  if (digits == 0) return false;
  if (i < in.size() && in[i] == '%') {
    ++i;
  } else if (in.size() - i >= 3 && equalsFold(in.substr(i, 3), "deg")) {
    i += 3;
  }
  return true;
}

// rgb(), rgba(), hsl() or hsla() with three or four numbers, either all
// separated by commas, or by spaces with an optional "/" before the fourth.
bool isColorFunction(std::string_view v) {
  size_t open = v.find('(');
  if (open == std::string_view::npos || v.back() != ')') return false;
  std::string name = toLower(v.substr(0, open));
  if (name != "rgb" && name != "rgba" && name != "hsl" && name != "hsla") return false;
  std::string_view in = v.substr(open + 1, v.size() - open - 2);
  size_t i = 0;
  auto skipSpaces = [&] {
    size_t from = i;
    while (i < in.size() && in[i] == ' ') ++i;
    return i > from;
  };
  int values = 0;
  bool commas = false, slash = false;
  skipSpaces();
  for (;;) {
    if (!readColorNumber(in, i)) return false;
    ++values;
    bool spaced = skipSpaces();
    if (i == in.size()) break;
    if (in[i] == ',') {
      if (values == 1) commas = true;
      else if (!commas) return false;
      ++i;
      skipSpaces();
    } else if (in[i] == '/') {
      if (commas || values != 3) return false;
      slash = true;
      ++i;
      skipSpaces();
    } else if (!spaced || commas) {
      return false;
    }
  }
  // In the space form the alpha comes only after "/".
  if (values == 3) return !slash;
  return values == 4 && (commas || slash);
}

}  // namespace

bool isCssColor(std::string_view v) {
  if (v.empty() || v.size() > kMaxColorLength) return false;
  if (v[0] == '#') return isHexColor(v);
  std::string lower = toLower(v);
  if (lower == "transparent" || lower == "currentcolor") return true;
  if (std::ranges::binary_search(kCssColorNames, std::string_view(lower))) return true;
  return isColorFunction(v);
}

std::string cssColorOr(std::string_view value, std::string_view fallback) {
  std::string v = trimSpace(value);
  return isCssColor(v) ? v : std::string(fallback);
}

bool isSvgPaint(std::string_view v) {
  if (isCssColor(v) || equalsFold(v, "none")) return true;
  // A reference to a gradient or pattern of the same page, nothing else: no
  // other document, no fallback text after it.
  constexpr std::string_view kOpen = "url(#";
  if (v.size() <= kOpen.size() + 1 || v.size() > kMaxColorLength || !startsWith(v, kOpen) || v.back() != ')')
    return false;
  std::string_view id = v.substr(kOpen.size(), v.size() - kOpen.size() - 1);
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_';
  });
}

std::string svgPaintOr(std::string_view value, std::string_view fallback) {
  std::string v = trimSpace(value);
  return isSvgPaint(v) ? v : std::string(fallback);
}

bool isVideoPath(std::string_view path) {
  std::string p = toLower(path);
  for (auto ext : {".mp4", ".mov", ".webm", ".m4v", ".mkv"})
    if (endsWith(p, ext)) return true;
  return false;
}

std::string scriptStringLiteral(std::string_view s) {
  std::string lit;
  try {
    lit = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return "\"\"";
  }
  std::string out;
  out.reserve(lit.size() + 16);
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < lit.size() && lit[i + 1] == '\x80' && (lit[i + 2] == '\xA8' || lit[i + 2] == '\xA9')) {
      out += lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shortestNumber(double v) {
  if (!std::isfinite(v)) return "0";
  if (v == 0) return "0";
  std::array<char, 64> buf{};
  double a = std::fabs(v);
  bool exp = a >= 1e21 || a < 1e-4;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf.data(), r.ptr);
  if (exp) {
    // A two-digit exponent with a leading zero loses the zero: 1e-07 -> 1e-7.
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0')
      s.erase(e + 2, 1);
  }
  return s;
}

}  // namespace ostrel
