#pragma once
// The certificate authorities the system trusts, for TLS connections made
// with OpenSSL (libcurl on Windows uses the system's own TLS instead): the
// system's certificate folder elsewhere, the Windows root store on Windows,
// where OpenSSL has no folder of its own to look in.
#include "base/error.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace ostrel {

// Adds the system's trusted roots to ctx's certificate store.
Result<void> useSystemTrustRoots(ssl_ctx_st* ctx);

}  // namespace ostrel
