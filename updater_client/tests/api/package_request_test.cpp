#include "updater_client/src/api/package_request.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include "updater_client/tests/api_test_support.hpp"

namespace updater_client::api {
namespace {

using tests::update_service::Fault;
using tests::update_service::package_path;

std::string random_bytes(std::size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class PackageRequestTest : public test::ServiceTest {
 protected:
  std::string package_url(std::string_view name) const { return service_->url(package_path(name)); }

  // Reads the whole body; the error of the first chunk that fails.
  support::Result<std::string, ApiError> read_all(PackageBody& body,
                                                  std::size_t* largest_chunk = nullptr) {
    std::string out;
    while (true) {
      auto chunk = body.next_chunk();
      if (!chunk) return support::fail(std::move(chunk.error()));
      if (chunk->empty()) return out;
      if (largest_chunk) *largest_chunk = std::max(*largest_chunk, chunk->size());
      out.append(chunk->data(), chunk->size());
    }
  }

  const HttpError& http_error(const ApiError& error) {
    const HttpError* http = error.http();
    if (!http) ADD_FAILURE() << error.debug();
    static const HttpError none;
    return http ? *http : none;
  }
};

TEST_F(PackageRequestTest, TheBodyIsStreamedInBoundedChunksWithItsExactLength) {
  const std::string bytes = random_bytes((8 << 20) + 17);
  write_package("full.pkg", bytes);
  auto package = get_package(*client_, package_url("full.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  EXPECT_EQ(package->length, bytes.size());
  std::size_t largest = 0;
  auto body = read_all(package->body, &largest);
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_TRUE(*body == bytes);
  EXPECT_LE(largest, std::size_t{1} << 20);
}

TEST_F(PackageRequestTest, AnEmptyPackageHasLengthZero) {
  write_package("empty.pkg", "");
  auto package = get_package(*client_, package_url("empty.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  EXPECT_EQ(package->length, 0u);
  auto chunk = package->body.next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->empty());
}

TEST_F(PackageRequestTest, AChunkedAnswerHasNoExactLength) {
  write_package("full.pkg", random_bytes(5000));
  service_->set_fault(package_path("full.pkg"), Fault{.chunked = true});
  auto package = get_package(*client_, package_url("full.pkg"));
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().is<ApiError::MissingContentLength>()) << package.error().debug();
}

TEST_F(PackageRequestTest, ABodyShorterThanAnnouncedFailsWhileReading) {
  write_package("full.pkg", random_bytes(50000));
  service_->set_fault(package_path("full.pkg"), Fault{.truncate_after = 20000});
  auto package = get_package(*client_, package_url("full.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  EXPECT_EQ(package->length, 50000u);
  auto body = read_all(package->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(http_error(body.error()).kind, HttpError::Kind::Body);
}

TEST_F(PackageRequestTest, ErrorStatusesFail) {
  write_package("full.pkg", "12345");
  for (int status : {404, 500}) {
    service_->set_fault(package_path("full.pkg"), Fault{.status = status});
    auto package = get_package(*client_, package_url("full.pkg"));
    ASSERT_FALSE(package) << status;
    EXPECT_EQ(http_error(package.error()).kind, HttpError::Kind::Status);
    EXPECT_EQ(http_error(package.error()).status, status);
  }
  auto missing = get_package(*client_, package_url("missing.pkg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(http_error(missing.error()).status, 404);
}

TEST_F(PackageRequestTest, UrlsThatAreNotAbsoluteGiveUrlParse) {
  for (std::string_view url : {"packages/full.pkg", "127.0.0.1/packages/full.pkg", ""}) {
    auto package = get_package(*client_, url);
    ASSERT_FALSE(package) << url;
    EXPECT_TRUE(package.error().is<ApiError::UrlParse>()) << package.error().debug();
  }
}

TEST_F(PackageRequestTest, OnlyHttpAndHttpsAreFetched) {
  const std::string port = std::to_string(service_->port());
  for (const std::string& url :
       {std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + port + "/x",
        "gopher://127.0.0.1:" + port + "/x"}) {
    auto package = get_package(*client_, url);
    ASSERT_FALSE(package) << url;
    EXPECT_EQ(http_error(package.error()).curl_code, CURLE_UNSUPPORTED_PROTOCOL) << url;
  }
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(PackageRequestTest, ARedirectIsFollowedToTheBody) {
  write_package("b.pkg", "bbbb");
  service_->set_fault(package_path("a.pkg"), Fault{.redirect_to = "{base}packages/b.pkg"});
  auto package = get_package(*client_, package_url("a.pkg"));
  ASSERT_TRUE(package) << package.error().debug();
  EXPECT_EQ(package->length, 4u);
  auto body = read_all(package->body);
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_EQ(*body, "bbbb");
}

TEST_F(PackageRequestTest, AStopEndsAReadThatWaits) {
  const std::string bytes = random_bytes(100000);
  write_package("full.pkg", bytes);
  service_->set_fault(package_path("full.pkg"), Fault{.gate = "held", .gate_after = 1000});
  std::stop_source stop;
  auto package = get_package(*client_, package_url("full.pkg"), stop.get_token());
  ASSERT_TRUE(package) << package.error().debug();
  std::jthread stopper([&] {
    service_->wait_at_gate("held", 1);
    stop.request_stop();
  });
  auto body = read_all(package->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(http_error(body.error()).message, "request canceled");
}

}  // namespace
}  // namespace updater_client::api
