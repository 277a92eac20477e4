#pragma once
// REST client of the management service.
#include <string>

namespace ostrel {

class ApiClient {
public:
  // base: "apiBaseUrl"; every trailing "/" is dropped.
  explicit ApiClient(std::string base);

  std::string BaseUrl;
};

}  // namespace ostrel
