#pragma once
// A throwaway TLS identity for tests: a self-signed certificate and its key,
// made in memory by OpenSSL, never written anywhere but a test's folder.
#include <string>

namespace ostrel::testing {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

// A self-signed certificate (its own authority) for name: an IP address
// becomes its IP subject alternative name, anything else its DNS name. Valid
// from an hour ago for a day. Throws std::runtime_error when OpenSSL fails.
TestCertificate makeSelfSignedCertificate(const std::string& name);

}  // namespace ostrel::testing
