// The driver of bench/download.sh:
//   download_bench URL SHA256 ROOT
// Downloads one package as an update run does (streamed to a file in
// ROOT/download/incoming, length and SHA-256 checked, flushed, renamed to
// ROOT/download/SHA256) and prints the time it took.

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/install/download.hpp"

namespace {

using namespace updater_client;

// Creates the client, parses the base URL, builds the download context and task, then times one
// download.
int run(const std::string& url, const std::string& sha256, const std::filesystem::path& root) {
  auto client = api::Client::create();
  if (!client) {
    fmt::print(stderr, "download_bench: {}\n", client.error().debug());
    return 1;
  }
  auto base = api::Url::parse(url);
  if (!base) {
    fmt::print(stderr, "download_bench: bad URL {}\n", url);
    return 1;
  }
  support::BlockingPool pool;
  auto answers = std::make_shared<std::atomic<std::size_t>>(0);
  // Counts every response the download sends, of any kind.
  ResponseCallback count = [answers](request_id, UpdaterResponse) { ++*answers; };
  Responder responder{std::make_shared<const ResponseCallback>(std::move(count)), 1};
  DownloadContext context{*fs_utils::RootDir::open(root),
                          std::make_shared<const api::Client>(std::move(*client)), std::move(*base),
                          "bench", Arch::X64};
  // The host is fixed; only the hash and URL come from the command line.
  const HostIdentifier host{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};
  HostTaskIdentifier task{{host, {1, 0, 0}}, std::nullopt, sha256, url};

  const auto started = std::chrono::steady_clock::now();
  auto result = tests::support::run_to_end(
      download_host_package(pool, std::move(task), std::move(responder), std::move(context)));
  // The timing covers only the download call.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!result) {
    fmt::print(stderr, "download_bench: {}\n", result.error().debug());
    return 1;
  }
  // Prints the elapsed seconds and the number of responses received.
  fmt::print("engine download: {:.2f} s, {} answers\n", took.count(), answers->load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: download_bench URL SHA256 ROOT\n", stderr);
    return 2;
  }
  // libcurl's global init must come before any use of curl, and cleanup after all of it, so run
  // sits between them.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = run(argv[1], argv[2], argv[3]);
  curl_global_cleanup();
  return status;
}
