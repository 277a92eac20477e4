#pragma once
// RFC 3339 times on the wire and in files.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel {


// The zero time means "not set".
inline bool isZero(TimePoint t) { return t == TimePoint{}; }

// Parses "2006-01-02T15:04:05.999999999+07:00" style times; none when invalid.
std::optional<TimePoint> parseRfc3339(std::string_view s);
// The RFC 3339 time in s, or the zero time when s is empty or unparsable.
TimePoint parseTime(std::string_view s);
// UTC to the second: 2026-12-16T06:20:12Z.
std::string formatRfc3339Utc(TimePoint t);
// The machine's local time in a strftime format ("%Y-%m-%d %H:%M:%S").
std::string formatLocalTime(TimePoint t, const char* strftimeFormat);


}  // namespace ostrel
