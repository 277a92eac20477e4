#include "base/tls_roots.hpp"

// Winsock 2 before windows.h, as the socket headers of a batched compile expect.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

// wincrypt.h names some of its constants as OpenSSL names types; OpenSSL
// takes them back only when its headers come after, which a batched compile
// with another file first does not promise.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <string>
#include <system_error>

namespace ostrel {

Result<void> useSystemTrustRoots(ssl_ctx_st* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store)
    return fail("the system's trusted certificates: " + std::system_category().message(static_cast<int>(GetLastError())));
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!cert) continue;  // a form OpenSSL cannot read: not one it could check against anyway
    if (X509_STORE_add_cert(trusted, cert) == 1) ++added;
    X509_free(cert);
  }
  CertCloseStore(store, 0);
  if (added == 0) return fail("the system's trusted certificates: the root store holds none OpenSSL can use");
  return {};
}

}  // namespace ostrel
