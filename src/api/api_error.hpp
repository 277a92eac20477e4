#pragma once
// The error of a service reply whose status is 300 or more. It travels as a
// typed detail of ostrel::Error, so callers find it through any wrapping.
#include <string>

#include "base/error.hpp"

namespace ostrel {

struct ApiError {
  int Status = 0;
  // The reply body without surrounding white space, or the status text
  // ("404 Not Found") when the body is empty; on one line and cut to a few
  // hundred characters (clipText), since it is only ever shown.
  std::string Body;

  // "api error (%d): %s", or "api error (%d)" without a body.
  std::string message() const;
};

// An Error whose message is the ApiError's text and whose detail is the record.
Error apiError(int status, std::string body);

// True when err is, or wraps, an ApiError with status 401 or 403.
bool isAuthError(const Error& err);

}  // namespace ostrel
