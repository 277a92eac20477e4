#include "api/client.hpp"

namespace ostrel {

ApiClient::ApiClient(std::string base) : BaseUrl(std::move(base)) {
  while (!BaseUrl.empty() && BaseUrl.back() == '/') BaseUrl.pop_back();
}

}  // namespace ostrel
