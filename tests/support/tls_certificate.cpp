#include "support/tls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel::testing {

namespace {

template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_free>>;

void certCheck(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

bool isIpAddress(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  const bool isIp = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  return isIp;
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  certCheck(ext != nullptr, "extension");
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  certCheck(added, "adding an extension");
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::string& name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  certCheck(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  certCheck(cert != nullptr, "X509_new");
  certCheck(X509_set_version(cert.get(), 2) == 1, "version");
  // A random serial: certificates of one run never look like the same one.
  unsigned char serial[16];
  certCheck(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  certCheck(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  certCheck(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  certCheck(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "validity");
  certCheck(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  certCheck(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
            "subject");
  certCheck(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), NID_subject_alt_name, (isIpAddress(name) ? "IP:" : "DNS:") + name);
  certCheck(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  certCheck(certBio && PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "writing the certificate");
  out.certPem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  certCheck(keyBio && PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing the key");
  out.keyPem = bioText(keyBio.get());
  return out;
}

}  // namespace ostrel::testing
