#include "updater_client/src/api/manifest_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "updater_client/tests/api_test_server.hpp"
#include "updater_client/tests/api_test_support.hpp"

namespace updater_client::api {
namespace {

using test::ServiceTest;
using tests::update_service::Fault;
using tests::update_service::kManifestPath;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const HostIdentifier kHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};

class ManifestRequestTest : public ServiceTest {
 protected:
  support::Result<Manifest, ApiError> fetch(const Url& base,
                                            std::optional<std::uint64_t> timeout_ms = {}) {
    return fetch_latest_manifest(*client_, base, kHost, std::nullopt, std::nullopt, std::nullopt,
                                 timeout_ms);
  }
  std::string manifest_path() const { return std::string(kManifestPath); }
};

TEST_F(ManifestRequestTest, PathAndQueryFollowTheBaseUrlAndTheFieldsPresent) {
  struct Case {
    std::string base_suffix;
    std::optional<std::string> install_id;
    std::optional<std::string> platform_version;
    std::optional<std::uint32_t> client_version;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"base/dir/", "id-1", "12", 7, "/base/dir/distributions/app/manifests/latest",
       "install_id=id-1&channel=stavik&platform=linux&arch=x64&platform_version=12&"
       "client_version=7"},
      {"base/dir", std::nullopt, std::nullopt, std::nullopt,
       "/base/distributions/app/manifests/latest", "channel=stavik&platform=linux&arch=x64"},
      {"base/dir/?token=abc#frag", std::nullopt, std::nullopt, 0,
       "/base/dir/distributions/app/manifests/latest",
       "channel=stavik&platform=linux&arch=x64&client_version=0"},
      {"", std::nullopt, "Debian GNU/Linux 12", std::nullopt, "/distributions/app/manifests/latest",
       "channel=stavik&platform=linux&arch=x64&platform_version=Debian+GNU%2fLinux+12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_suffix);
    service_->clear_requests();
    auto manifest = fetch_latest_manifest(*client_, base(c.base_suffix), kHost, c.install_id,
                                          c.platform_version, c.client_version, std::nullopt);
    ASSERT_TRUE(manifest) << manifest.error().debug();
    EXPECT_EQ(*manifest, test::expected_manifest(service_->base_url()));

    auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(requests[0].query, c.query);
    EXPECT_EQ(requests[0].header("User-Agent"), "Quillar-Updater/1");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
  }
}

TEST_F(ManifestRequestTest, QueryValuesDecodeToWhatWasGiven) {
  const std::string odd = "a b&c=d+e/f?g%h";
  auto manifest = fetch_latest_manifest(*client_, base(), kHost, odd, odd, 4294967295u, {});
  ASSERT_TRUE(manifest) << manifest.error().debug();
  auto requests = service_->requests_for(kManifestPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_pairs(), (Pairs{{"install_id", odd},
                                              {"channel", "stavik"},
                                              {"platform", "linux"},
                                              {"arch", "x64"},
                                              {"platform_version", odd},
                                              {"client_version", "4294967295"}}));
}

TEST_F(ManifestRequestTest, ErrorStatusesFailAndOthersAreAccepted) {
  struct Case {
    int status;
    bool accepted;
  };
  for (const Case c :
       {Case{404, false}, Case{400, false}, Case{503, false}, Case{599, false}, Case{203, true}}) {
    service_->set_fault(manifest_path(), Fault{.status = c.status});
    auto manifest = fetch(base());
    EXPECT_EQ(manifest.has_value(), c.accepted) << c.status;
    if (manifest || c.accepted) continue;
    const HttpError* error = manifest.error().http();
    ASSERT_NE(error, nullptr) << manifest.error().debug();
    EXPECT_EQ(error->kind, HttpError::Kind::Status);
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(error->url, service_->url(kManifestPath) + "?channel=stavik&platform=linux&arch=x64");
  }
}

TEST_F(ManifestRequestTest, BodiesThatAreNotAManifestFailWithHttp) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"<html>busy</html>", "error decoding response body: expected value at line 1 column 1"},
      {R"({"full":{"host_version":[1,2,3],"package_sha256":"ab","url":"u"},"deltas":[],)"
       R"("modules":{}})",
       "error decoding response body: missing field `required_modules` at line 1 column 90"},
      {"", "error decoding response body: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    write_manifest(c.body);
    auto manifest = fetch(base());
    ASSERT_FALSE(manifest) << c.body;
    const HttpError* error = manifest.error().http();
    ASSERT_NE(error, nullptr) << manifest.error().debug();
    EXPECT_EQ(error->kind, HttpError::Kind::Decode);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST_F(ManifestRequestTest, ATimeoutOfZeroFailsWithoutSendingAnything) {
  auto manifest = fetch(base(), 0);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().is<ApiError::Timeout>()) << manifest.error().debug();
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ManifestRequestTest, AServerSlowerThanTheDeadlineGivesTimeout) {
  // The answer's headers come at once, its body only after the delay.
  service_->set_fault(manifest_path(), Fault{.delay = std::chrono::seconds(30)});
  auto manifest = fetch(base(), 100);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().is<ApiError::Timeout>()) << manifest.error().debug();
}

TEST_F(ManifestRequestTest, ADeadlineThatIsNotReachedChangesNothing) {
  auto manifest = fetch(base(), 600'000);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(*manifest, test::expected_manifest(service_->base_url()));
}

TEST_F(ManifestRequestTest, AStopAbandonsTheRequest) {
  service_->set_fault(manifest_path(), Fault{.gate = "held"});
  std::stop_source stop;
  std::jthread stopper([&] {
    service_->wait_at_gate("held", 1);
    stop.request_stop();
  });
  auto manifest = fetch_latest_manifest(*client_, base(), kHost, std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, stop.get_token());
  ASSERT_FALSE(manifest);
  const HttpError* error = manifest.error().http();
  ASSERT_NE(error, nullptr) << manifest.error().debug();
  EXPECT_EQ(error->message, "request canceled");
}

TEST_F(ManifestRequestTest, RedirectsAreFollowed) {
  service_->set_fault(
      manifest_path(),
      Fault{.status = 307, .redirect_to = "{base}moved/distributions/app/manifests/latest"});
  auto manifest = fetch(base());
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(service_->requests_for("/moved/distributions/app/manifests/latest").size(), 1u);
}

TEST_F(ManifestRequestTest, EndlessRedirectsFail) {
  service_->set_fault(manifest_path(),
                      Fault{.redirect_to = "{base}distributions/app/manifests/latest"});
  auto manifest = fetch(base());
  ASSERT_FALSE(manifest);
  const HttpError* error = manifest.error().http();
  ASSERT_NE(error, nullptr) << manifest.error().debug();
  EXPECT_EQ(error->kind, HttpError::Kind::Redirect);
}

TEST_F(ManifestRequestTest, CredentialsInTheUrlAreNeverShown) {
  service_->set_fault(manifest_path(), Fault{.status = 404});
  const std::string base_text =
      "http://user:secret@127.0.0.1:" + std::to_string(service_->port()) + "/";
  auto manifest = fetch(test::parse_or_die(base_text));
  ASSERT_FALSE(manifest);
  const std::string shown = manifest.error().display();
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("user"), std::string::npos) << shown;
  EXPECT_NE(shown.find("http://***@127.0.0.1:"), std::string::npos) << shown;
  // The credentials were sent, as Basic authorization.
  auto requests = service_->requests_for(kManifestPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(ManifestProxy, TheProxyComesFromTheEnvironment) {
  test::clear_proxy_variables();
  std::string target;
  auto proxy =
      test::TestServer::plain([&](const httplib::Request& request, httplib::Response& response) {
        target = request.target;
        response.set_content(std::string(test::kManifestJson), "application/json");
      });
  // Nothing listens at the service's address itself.
  setenv("http_proxy", proxy->base_url().c_str(), 1);
  auto manifest =
      fetch_latest_manifest(test::make_client(), test::parse_or_die("http://127.0.0.2:9/"), kHost,
                            std::nullopt, std::nullopt, std::nullopt, {});
  test::clear_proxy_variables();
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(target,
            "http://127.0.0.2:9/distributions/app/manifests/latest?channel=stavik&platform=linux&"
            "arch=x64");
}

TEST(ManifestBodyLimit, ABodyOverTheLimitFailsWithHttp) {
  test::clear_proxy_variables();
  constexpr std::size_t kPiece = 1 << 20;
  const std::string piece(kPiece, ' ');
  auto endless = [&](std::size_t offset, httplib::DataSink& sink) {
    if (offset > kMaxManifestBytes) {
      sink.done();
      return true;
    }
    return sink.write(piece.data(), piece.size());
  };
  auto server =
      test::TestServer::plain([&](const httplib::Request& request, httplib::Response& response) {
        if (request.path.find("announced") != std::string::npos) {
          response.set_content_provider(
              kMaxManifestBytes + 1, "application/json",
              [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
                return sink.write(piece.data(), std::min(length, piece.size()));
              });
        } else {
          response.set_chunked_content_provider("application/json", endless);
        }
      });
  Client client = test::make_client();
  for (const std::string dir : {"announced/", "chunked/"}) {
    auto manifest = fetch_latest_manifest(client, test::parse_or_die(server->base_url() + dir),
                                          kHost, std::nullopt, std::nullopt, std::nullopt, {});
    ASSERT_FALSE(manifest) << dir;
    const HttpError* error = manifest.error().http();
    ASSERT_NE(error, nullptr) << manifest.error().debug();
    EXPECT_EQ(error->kind, HttpError::Kind::Body) << dir;
    EXPECT_EQ(error->message, "the manifest body is larger than 16777216 bytes");
  }
}

}  // namespace
}  // namespace updater_client::api
