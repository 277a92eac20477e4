#include "base/timefmt.hpp"

#include <cctype>
#include <ctime>
#include <fmt/format.h>

namespace ostrel {

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<TimePoint> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetMin = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return std::nullopt;
  // Whole seconds first: they hold every year from 0 to 9999, where the
  // clock's nanoseconds end in 2262.
  const sys_seconds secs = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - minutes{offsetMin};
  // 0001-01-01T00:00:00Z is how many services write "no time at all".
  if (secs == sys_days{year{1} / January / 1} && nanos == 0) return TimePoint{};
  using Ns = system_clock::duration;
  const auto maxSecs = duration_cast<seconds>(Ns::max()) - seconds{1};
  const auto minSecs = duration_cast<seconds>(Ns::min()) + seconds{1};
  // Beyond the clock's range: the far future stays in the future and the far
  // past in the past, instead of wrapping around.
  if (secs.time_since_epoch() > maxSecs) return TimePoint::max();
  if (secs.time_since_epoch() < minSecs) return TimePoint::min();
  return TimePoint{duration_cast<Ns>(secs.time_since_epoch()) + nanoseconds{nanos}};
}

TimePoint parseTime(std::string_view s) {
  if (s.empty()) return TimePoint{};
  return parseRfc3339(s).value_or(TimePoint{});
}

std::string formatRfc3339Utc(TimePoint t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string formatLocalTime(TimePoint t, const char* strftimeFormat) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

}  // namespace ostrel
