#pragma once
// Version texts of builds: how two compare, how one becomes part of a file
// name, and the hash that spreads devices' first update checks.
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// Only A-Z, a-z, 0-9, ".", "-" and "_" are kept, in order; "new" when
// nothing is left.
std::string sanitizeVersion(std::string_view v);

// -1, 0 or 1. Dotted parts compared position by position, a missing part
// counting as "0"; two decimal integers (optional sign, leading zeros
// allowed) compare as numbers, anything else as byte strings. So 1.2 equals
// 1.2.0, 0.10 is newer than 0.9 and 1.2.beta is older than 1.2.rc.
int compareVersions(std::string_view a, std::string_view b);

// 32-bit FNV-1a of s, modulo mod; 0 when mod is 0.
uint32_t hashMod(std::string_view s, uint32_t mod);

}  // namespace ostrel
