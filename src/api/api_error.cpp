#include "api/api_error.hpp"

#include <fmt/format.h>

namespace ostrel {

std::string ApiError::message() const {
  return Body.empty() ? fmt::format("api error ({})", Status) : fmt::format("api error ({}): {}", Status, Body);
}

Error apiError(int status, std::string body) {
  ApiError e{status, std::move(body)};
  std::string text = e.message();
  return Error::withDetail(std::move(text), std::move(e));
}

bool isAuthError(const Error& err) {
  const ApiError* e = err.find<ApiError>();
  return e != nullptr && (e->Status == 401 || e->Status == 403);
}

}  // namespace ostrel
