#include "layout/settings.hpp"

#include <array>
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

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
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
