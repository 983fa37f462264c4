#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace updater_client::api::test {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A root made for the tests and a server certificate it signed.
struct TestPki {
  std::string root_pem;
  X509Ptr server_cert;
  KeyPtr server_key;
};

// `subject_alt_names` in OpenSSL's form: "IP:127.0.0.1", "DNS:localhost".
// Aborts the test program when OpenSSL fails.
TestPki make_test_pki(const std::vector<std::string>& subject_alt_names);

}  // namespace updater_client::api::test
