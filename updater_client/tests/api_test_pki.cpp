/*
 * Builds a P-256 root certificate authority and a server certificate signed by it, for TLS tests.
 * The root is self-issued and self-signed with CA and key-signing extensions. The server
 * certificate names the root as issuer, takes its authority key identifier from the root, and
 * carries the given subject alternative names. Any OpenSSL failure prints the error queue and
 * aborts. Only the root's PEM text is returned; the root key is freed when make_test_pki returns.
 */
#include "updater_client/tests/api_test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace updater_client::api::test {
namespace {

// Aborting here stops the test program at the first failed OpenSSL call, rather than letting a
// half-built certificate go on to the TLS code.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that "keyid:always" can read the issuer's subject key identifier. For
  // the root, the certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Subject and key set; issuer, extensions and signature left to the caller.
X509Ptr new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // The certificate is valid from one hour ago to 7 * 24 * 3600 = 604800 seconds ahead, so a check
  // made at once does not see it as not yet valid.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data has no terminating NUL, so the length it returns marks the end of the
  // PEM text.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& subject_alt_names) {
  KeyPtr root_key = new_key();
  X509Ptr root = new_cert(root_key.get(), "Updater Test Root", 1);
  check(X509_set_issuer_name(root.get(), X509_get_subject_name(root.get())) == 1, "issuer");
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The root needs its subject key identifier before the server's authority key identifier
  // extension is added with "keyid:always".
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(root.get(), root_key.get(), EVP_sha256()) > 0, "X509_sign root");

  KeyPtr server_key = new_key();
  X509Ptr server = new_cert(server_key.get(), "Updater Test Server", 2);
  // The server's issuer name must match the root's subject for the chain to link up.
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(root.get())) == 1, "issuer");
  add_extension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), root.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), root.get(), NID_authority_key_identifier, "keyid:always");
  std::string names;
  for (const std::string& name : subject_alt_names) {
    if (!names.empty()) names += ",";
    names += name;
  }
  add_extension(server.get(), root.get(), NID_subject_alt_name, names);
  check(X509_sign(server.get(), root_key.get(), EVP_sha256()) > 0, "X509_sign server");

  return TestPki{to_pem(root.get()), std::move(server), std::move(server_key)};
}

}  // namespace updater_client::api::test
