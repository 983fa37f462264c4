#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/curl_environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client::api::test {

// Unsets every proxy variable libcurl reads, so requests go straight to
// 127.0.0.1.
using ::tests::support::clear_proxy_variables;

// Aborts the test program when the client cannot be built.
Client make_client(std::optional<std::string> roots = std::nullopt);
Url parse_or_die(std::string_view text);

// The manifest the release directory serves ("{base}" is the service's URL).
inline constexpr std::string_view kManifestJson =
    R"({"full":{"host_version":[1,2,3],"package_sha256":"ab","package_size":5,)"
    R"("url":"{base}packages/full.pkg"},"deltas":[],"modules":{},"required_modules":[],)"
    R"("metadata_version":7})";
Manifest expected_manifest(std::string_view base_url);

// A release directory with the manifest above, served by the local update
// service; no proxy in the environment.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The service's URL with `suffix` appended ("base/dir/").
  Url base(std::string_view suffix = "") const;
  void write_manifest(std::string_view text) const;
  void write_package(std::string_view name, std::string_view bytes) const;

  tests::update_service::ServedRelease release_{kManifestJson};
  tests::update_service::LocalUpdateService* const service_ = &release_.service();
  std::optional<Client> client_;
};

}  // namespace updater_client::api::test
