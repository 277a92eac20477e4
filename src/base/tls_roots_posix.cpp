#include "base/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace ostrel {

Result<void> useSystemTrustRoots(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) return {};
  char why[256] = {0};
  ERR_error_string_n(ERR_get_error(), why, sizeof why);
  ERR_clear_error();
  return fail(std::string("the system's trusted certificates: ") + why);
}

}  // namespace ostrel
