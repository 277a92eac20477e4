#pragma once
// A result's error text, or "" for success: for comparing outcomes in one
// expectation.
#include <string>

#include "base/error.hpp"

namespace ostrel::testing {

inline std::string errorText(const Result<void>& r) { return r ? std::string() : r.error().message(); }

}  // namespace ostrel::testing
