#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "updater_client/src/api/manifest_request.hpp"
#include "updater_client/src/api/package_request.hpp"
#include "updater_client/tests/api_test_server.hpp"
#include "updater_client/tests/api_test_support.hpp"

namespace updater_client::api {
namespace {

using tests::update_service::kManifestPath;

const HostIdentifier kHost{HostName::APP, ReleaseChannel::KESTRIN, Platform::LINUX, Arch::ARM64};

// A TLS server whose certificate, for 127.0.0.1 only, comes from a root made
// here. It redirects /plain/... to the plain service's manifest and /tls/...
// to its own package.
class TlsTest : public test::ServiceTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<test::TestPki>(test::make_test_pki({"IP:127.0.0.1"}));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ServiceTest::SetUp();
    server_ = test::TestServer::tls(
        *pki_, [this](const httplib::Request& request, httplib::Response& response) {
          if (request.path.starts_with("/plain/")) {
            response.set_redirect(service_->url(kManifestPath), 302);
          } else if (request.path.starts_with("/tls/")) {
            response.set_redirect(server_->base_url() + "packages/full.pkg", 302);
          } else if (request.path.ends_with(kManifestPath)) {
            response.set_content(R"({"full":{"host_version":[2,0,0],"package_sha256":"cd",)"
                                 R"("url":"u"},"deltas":[],"modules":{},"required_modules":[]})",
                                 "application/json");
          } else {
            response.set_content("package", "application/octet-stream");
          }
        });
    trusting_ = test::make_client(pki_->root_pem);
  }

  support::Result<Manifest, ApiError> fetch(const Client& client, const std::string& base) {
    return fetch_latest_manifest(client, test::parse_or_die(base), kHost, std::nullopt,
                                 std::nullopt, std::nullopt, {});
  }

  std::string https_port() const { return std::to_string(server_->port()); }

  static std::unique_ptr<test::TestPki> pki_;
  std::unique_ptr<test::TestServer> server_;
  std::optional<Client> trusting_;
};

std::unique_ptr<test::TestPki> TlsTest::pki_;

TEST_F(TlsTest, TheBuiltInRootsDoNotTrustTheTestRoot) {
  EXPECT_NE(builtin_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  auto manifest = fetch(*client_, server_->base_url());
  ASSERT_FALSE(manifest);
  const HttpError* error = manifest.error().http();
  ASSERT_NE(error, nullptr) << manifest.error().debug();
  EXPECT_EQ(error->kind, HttpError::Kind::Tls) << error->message;
  EXPECT_EQ(error->curl_code, CURLE_PEER_FAILED_VERIFICATION) << error->message;
}

TEST_F(TlsTest, AnInjectedRootIsTrusted) {
  auto manifest = fetch(*trusting_, server_->base_url());
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->host_updates.full.host_version, (HostVersionTriple{2, 0, 0}));

  auto package = get_package(*trusting_, server_->base_url() + "packages/full.pkg");
  ASSERT_TRUE(package) << package.error().debug();
  EXPECT_EQ(package->length, 7u);
}

TEST_F(TlsTest, AHostNameTheCertificateDoesNotNameIsRefused) {
  auto manifest = fetch(*trusting_, "https://localhost:" + https_port() + "/");
  ASSERT_FALSE(manifest);
  const HttpError* error = manifest.error().http();
  ASSERT_NE(error, nullptr) << manifest.error().debug();
  EXPECT_EQ(error->kind, HttpError::Kind::Tls) << error->message;
  EXPECT_NE(error->message.find("localhost"), std::string::npos) << error->message;
}

TEST_F(TlsTest, RedirectsNeverLeaveHttps) {
  const std::string plain_manifest = service_->url(kManifestPath);
  auto refused = fetch(*trusting_, server_->base_url() + "plain/");
  ASSERT_FALSE(refused);
  const HttpError* error = refused.error().http();
  ASSERT_NE(error, nullptr) << refused.error().debug();
  EXPECT_EQ(error->kind, HttpError::Kind::Redirect);
  EXPECT_EQ(error->message, "refused redirect from https to " + plain_manifest);
  EXPECT_TRUE(service_->requests().empty());

  auto followed = get_package(*trusting_, server_->base_url() + "tls/full.pkg");
  ASSERT_TRUE(followed) << followed.error().debug();
  EXPECT_EQ(followed->length, 7u);
}

}  // namespace
}  // namespace updater_client::api
