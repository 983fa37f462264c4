/*
 * Setup helpers that abort the test program instead of returning errors, and the ServiceTest
 * fixture methods, which pass file writes on to the served release directory.
 */
#include "updater_client/tests/api_test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace updater_client::api::test {
Client make_client(std::optional<std::string> roots) {
  auto client = Client::create(ClientOptions{std::move(roots)});
  if (!client) {
    std::fprintf(stderr, "cannot build the client: %s\n", client.error().debug().c_str());
    std::abort();
  }
  return std::move(*client);
}

Url parse_or_die(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) {
    std::fprintf(stderr, "bad test URL: %s\n", url.error().debug().c_str());
    std::abort();
  }
  return std::move(*url);
}

Manifest expected_manifest(std::string_view base_url) {
  Manifest m;
  // Mirrors kManifestJson with "{base}" filled in: version [1,2,3], hash "ab", size 5, the package
  // URL under base_url, and metadata version 7.
  m.host_updates.full = {{1, 2, 3}, "ab", 5, std::string(base_url) + "packages/full.pkg"};
  m.metadata_version = 7;
  return m;
}

void ServiceTest::SetUp() {
  // Proxy variables are cleared before the client is built, so its requests go straight to
  // 127.0.0.1.
  clear_proxy_variables();
  client_ = make_client();
}

Url ServiceTest::base(std::string_view suffix) const {
  return parse_or_die(service_->base_url() + std::string(suffix));
}

void ServiceTest::write_manifest(std::string_view text) const { release_.write_manifest(text); }

void ServiceTest::write_package(std::string_view name, std::string_view bytes) const {
  release_.write_package(name, bytes);
}

}  // namespace updater_client::api::test
