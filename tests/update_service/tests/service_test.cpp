/*
 * Runs a real LocalUpdateService on loopback and talks to it with httplib clients to check what it
 * serves, what it logs and how each injected fault shapes an answer. Before each test the
 * ServiceTest fixture writes a release tree (the manifest template and packages) into a temporary
 * directory and starts the service on it. fetch() reads one answer synchronously. BackgroundFetch
 * reads on its own thread, so a test can act while a body is held at a gate. Faults are set per
 * path, and the tests check status, headers, body bytes, the request log, the counters of open
 * answers and shutdown.
 */
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"

namespace tests::update_service {
namespace {

using support::TempDir;
using support::write_file;

// The "{base}" placeholder is what the service replaces with its own base URL; manifest() builds
// the expected text the same way.
const std::string kManifestTemplate =
    R"({"full":{"host_version":[1,2,3],"package_sha256":"ab","url":"{base}packages/full.pkg"},)"
    R"("deltas":[],"modules":{},"required_modules":[]})";

// Every byte value, longer than one piece the service sends at a time.
std::string package_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The i / 256 term shifts the pattern every 256 bytes, so it does not repeat with that period:
  // byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1. A piece sent at the wrong offset therefore
  // shows as a mismatch.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return bytes;
}

struct Fetched {
  // status stays 0 when the response handler never ran, as when the connection fails before
  // headers arrive.
  httplib::Error error = httplib::Error::Unknown;
  int status = 0;
  httplib::Headers headers;
  std::string body;

  // A missing header reads as an empty string, so tests that must tell absence from an empty value
  // use has_header.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Keeps the body bytes that arrived even when the transfer fails.
Fetched fetch(const LocalUpdateService& service, const std::string& target,
              const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", service.port());
  Fetched fetched;
  // The response handler records status and headers before any body bytes, and the receiver
  // appends each piece as it comes; returning true from both lets the transfer continue.
  auto result = client.Get(
      target, headers,
      [&](const httplib::Response& response) {
        fetched.status = response.status;
        fetched.headers = response.headers;
        return true;
      },
      [&](const char* data, std::size_t size) {
        fetched.body.append(data, size);
        return true;
      });
  // Read after Get returns; anything but Success means the body did not arrive whole.
  fetched.error = result.error();
  return fetched;
}

class ServiceTest : public ::testing::Test {
 protected:
  // The tree must exist before start, which refuses a root that is not a directory; a failed
  // ASSERT here skips the test body, so no test runs with a null service_.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "packages");
    write_file(root_ / "manifest.json", kManifestTemplate);
    write_file(root_ / "packages" / "full.pkg", full_);
    write_file(root_ / "packages" / "empty.pkg", "");
    auto started = LocalUpdateService::start({.root = root_.path()});
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = std::move(*started);
  }

  std::string manifest() const {
    std::string text = kManifestTemplate;
    // Only the first "{base}" is replaced (6 is its length); the template holds exactly one.
    text.replace(text.find("{base}"), 6, service_->base_url());
    return text;
  }

  TempDir root_;
  // 40000 bytes leaves room for the truncation at 20000 and the flip at 12345 used below.
  std::string full_ = package_bytes(40000);
  std::unique_ptr<LocalUpdateService> service_;
};

TEST_F(ServiceTest, ServesTheManifestWithItsOwnBaseUrl) {
  EXPECT_EQ(service_->base_url(), "http://127.0.0.1:" + std::to_string(service_->port()) + "/");
  Fetched got = fetch(*service_, std::string(kManifestPath));
  ASSERT_EQ(got.error, httplib::Error::Success);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // The expected length is that of the substituted text, not of the file on disk, because the base
  // URL changes the length.
  EXPECT_EQ(got.header("Content-Length"), std::to_string(manifest().size()));
  EXPECT_EQ(got.body, manifest());
  EXPECT_NE(got.body.find(service_->base_url() + "packages/full.pkg"), std::string::npos);
}

TEST_F(ServiceTest, ReadsTheReleaseOnEveryRequest) {
  // Rewriting the file after start changes the next answer, so the service must read the release
  // per request rather than cache it.
  write_file(root_ / "manifest.json", "not a manifest");
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).body, "not a manifest");
}

TEST_F(ServiceTest, LogsPathQueryAndHeadersAsSent) {
  const std::string path = "/base/dir/distributions/app/manifests/latest";
  // Range "bytes=0-9" must yield 206 with the first ten bytes of the substituted manifest.
  Fetched got = fetch(*service_,
                      path +
                          "?install_id=x%20y&channel=kestrin&platform=linux&arch=x64"
                          "&client_version=0",
                      {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.body, manifest().substr(0, 10));

  // The log keeps the query raw, escapes included, while query_pairs decodes "x%20y" to "x y";
  // headers the client did not send, such as REMOTE_ADDR, must not appear.
  std::vector<LoggedRequest> logged = service_->requests_for(path);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].method, "GET");
  EXPECT_EQ(logged[0].query,
            "install_id=x%20y&channel=kestrin&platform=linux&arch=x64"
            "&client_version=0");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(logged[0].query_pairs(), (Pairs{{"install_id", "x y"},
                                            {"channel", "kestrin"},
                                            {"platform", "linux"},
                                            {"arch", "x64"},
                                            {"client_version", "0"}}));
  EXPECT_EQ(logged[0].header("accept-encoding"), "identity");
  EXPECT_EQ(logged[0].header("Range"), "bytes=0-9");
  EXPECT_EQ(logged[0].header("REMOTE_ADDR"), std::nullopt);

  fetch(*service_, "/packages/full.pkg");
  // requests() keeps arrival order, so the package fetch is entry 1.
  ASSERT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(service_->requests()[1].path, "/packages/full.pkg");
  EXPECT_EQ(service_->requests()[1].query, "");
  service_->clear_requests();
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ServiceTest, ServesPackagesByteExact) {
  Fetched got = fetch(*service_, package_path("full.pkg"));
  ASSERT_EQ(got.error, httplib::Error::Success);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Length"), "40000");
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  // EXPECT_TRUE on == keeps a failure from printing the whole 40000-byte body, as EXPECT_EQ would.
  EXPECT_TRUE(got.body == full_);

  Fetched empty = fetch(*service_, package_path("empty.pkg"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(ServiceTest, RefusesUnknownPathsAndTraversal) {
  // The targets cover a missing file, a directory, a nested file (also with an encoded slash), a
  // symlink inside packages pointing outside it, plain and percent-encoded traversal, and files
  // outside the served routes; each must give the same 404 body.
  std::filesystem::create_directories(root_ / "packages" / "sub");
  write_file(root_ / "packages" / "sub" / "inner.pkg", "inner");
  write_file(root_ / "secret", "secret");
  std::filesystem::create_symlink(root_ / "secret", root_ / "packages" / "link.pkg");
  for (const char* target : {
           "/packages/missing.pkg",
           "/packages/sub",
           "/packages/sub/inner.pkg",
           "/packages/sub%2finner.pkg",
           "/packages/link.pkg",
           "/packages/../secret",
           "/packages/%2e%2e/secret",
           "/packages/%2E%2E%2Fsecret",
           "/packages/..%2fsecret",
           "/manifest.json",
           "/secret",
           "/distributions/app/manifests",
           "/",
       }) {
    Fetched got = fetch(*service_, target);
    // Refused requests are still logged under the raw target.
    EXPECT_EQ(service_->requests().back().path, target);
    EXPECT_EQ(got.status, 404) << target;
    EXPECT_EQ(got.body, "not found\n") << target;
  }
}

TEST_F(ServiceTest, StatusFaultKeepsTheBody) {
  // A status fault changes only the status line, the usual body still follows, and with no times
  // count it applies to every later request.
  service_->set_fault(std::string(kManifestPath), {.status = 503});
  Fetched got = fetch(*service_, std::string(kManifestPath));
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, manifest());
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).status, 503);

  service_->set_fault("/packages/full.pkg", {.status = 204});
  // httplib's client skips the response handler for 204, so no fetch() here.
  httplib::Client client("127.0.0.1", service_->port());
  auto none = client.Get("/packages/full.pkg");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_EQ(none->body, "");

  // clear_faults removes every path's fault, so the manifest is served normally again.
  service_->clear_faults();
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).status, 200);
}

TEST_F(ServiceTest, FaultForTheFirstRequestsOnly) {
  // times = 2 limits the fault to the first two requests; the third gets the normal answer.
  service_->set_fault("/packages/full.pkg", {.status = 500, .times = 2});
  EXPECT_EQ(fetch(*service_, "/packages/full.pkg").status, 500);
  EXPECT_EQ(fetch(*service_, "/packages/full.pkg").status, 500);
  Fetched third = fetch(*service_, "/packages/full.pkg");
  EXPECT_EQ(third.status, 200);
  EXPECT_TRUE(third.body == full_);
}

TEST_F(ServiceTest, ClearFaultRemovesOnlyThatPath) {
  service_->set_fault("/packages/full.pkg", {.status = 500});
  service_->set_fault(std::string(kManifestPath), {.status = 502});
  service_->clear_fault("/packages/full.pkg");
  EXPECT_EQ(fetch(*service_, "/packages/full.pkg").status, 200);
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).status, 502);
}

TEST_F(ServiceTest, TruncatedBodyAnnouncesTheFullLength) {
  // The announced length stays 40000 while only 20000 bytes are sent, so the client must report an
  // error and keep the first half.
  service_->set_fault("/packages/full.pkg", {.truncate_after = 20000});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Length"), "40000");
  EXPECT_NE(got.error, httplib::Error::Success);
  EXPECT_TRUE(got.body == full_.substr(0, 20000));
}

TEST_F(ServiceTest, ChunkedBodyHasNoContentLength) {
  // With chunked framing there is no Content-Length; even with gzip accepted, the bytes arrive
  // without a Content-Encoding.
  service_->set_fault("/packages/full.pkg", {.chunked = true});
  // A client that accepts gzip still gets the bytes as they are.
  Fetched got = fetch(*service_, "/packages/full.pkg", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(got.error, httplib::Error::Success);
  EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(got.has_header("Content-Length"));
  EXPECT_FALSE(got.has_header("Content-Encoding"));
  EXPECT_TRUE(got.body == full_);

  service_->set_fault(std::string(kManifestPath), {.chunked = true});
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).body, manifest());

  // An empty chunked body must still end without error.
  service_->set_fault("/packages/empty.pkg", {.chunked = true});
  Fetched empty = fetch(*service_, "/packages/empty.pkg");
  EXPECT_EQ(empty.error, httplib::Error::Success);
  EXPECT_EQ(empty.body, "");
}

TEST_F(ServiceTest, ShortChunkedBody) {
  // Truncation also applies to chunked framing: the client reports an error and keeps the first
  // 100 bytes.
  service_->set_fault("/packages/full.pkg", {.truncate_after = 100, .chunked = true});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  EXPECT_NE(got.error, httplib::Error::Success);
  EXPECT_TRUE(got.body == full_.substr(0, 100));
}

TEST_F(ServiceTest, WrongByteIsFlipped) {
  // flip_byte_at inverts every bit of that one byte and leaves the length unchanged.
  service_->set_fault("/packages/full.pkg", {.flip_byte_at = 12345});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  ASSERT_EQ(got.body.size(), full_.size());
  std::string expected = full_;
  expected[12345] = static_cast<char>(~expected[12345]);
  EXPECT_TRUE(got.body == expected);
  EXPECT_EQ(got.header("Content-Length"), "40000");
}

TEST_F(ServiceTest, DelayedBodyArrivesWhole) {
  // A delay postpones the answer but does not alter the body.
  service_->set_fault("/packages/full.pkg", {.delay = std::chrono::milliseconds(20)});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  EXPECT_EQ(got.error, httplib::Error::Success);
  EXPECT_TRUE(got.body == full_);
}

TEST_F(ServiceTest, SlowBodyArrivesWholeInSeveralReads) {
  // Shorter than one socket read, so without the fault it could come in one.
  const std::string small = package_bytes(3000);
  write_file(root_ / "packages" / "small.pkg", small);
  for (bool chunked : {false, true}) {
    // slow_chunk 300 splits the 3000 bytes into ten pieces, which is where the chunked case's
    // minimum of 10 reads comes from.
    service_->set_fault("/packages/small.pkg",
                        {.chunked = chunked, .slow_body = true, .slow_chunk = 300});
    httplib::Client client("127.0.0.1", service_->port());
    std::string body;
    std::size_t reads = 0;
    auto result = client.Get("/packages/small.pkg", [&](const char* data, std::size_t size) {
      body.append(data, size);
      ++reads;
      return true;
    });
    ASSERT_TRUE(result) << chunked;
    EXPECT_EQ(result->status, 200);
    // get_header_value gives "" when the header is absent, as it is under chunked framing.
    EXPECT_EQ(result->get_header_value("Content-Length"), chunked ? "" : "3000");
    EXPECT_TRUE(body == small) << chunked;
    // Every chunk reaches the receiver on its own. Pieces of a body with a
    // length may meet in the socket when the client is slow, so no count there.
    if (chunked) {
      EXPECT_GE(reads, 10u);
    }
  }
}

TEST_F(ServiceTest, SlowBodyKeepsTheOtherFaults) {
  // slow_body must keep the other faults: the expected bytes are the first 10000, with byte 5000
  // inverted.
  service_->set_fault("/packages/full.pkg", {.truncate_after = 10000,
                                             .flip_byte_at = 5000,
                                             .slow_body = true,
                                             .slow_chunk = 3000,
                                             .slow_pause = std::chrono::milliseconds(1)});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  EXPECT_NE(got.error, httplib::Error::Success);
  std::string expected = full_.substr(0, 10000);
  expected[5000] = static_cast<char>(~expected[5000]);
  EXPECT_TRUE(got.body == expected);
}

TEST_F(ServiceTest, RedirectsWithBaseSubstituted) {
  write_file(root_ / "packages" / "other.pkg", "other");
  // Without a status, a redirect is 302, and "{base}" in the target is expanded in Location.
  service_->set_fault("/packages/full.pkg", {.redirect_to = "{base}packages/other.pkg"});
  Fetched got = fetch(*service_, "/packages/full.pkg");
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.header("Location"), service_->base_url() + "packages/other.pkg");

  // With 307 and redirects followed, the client lands on other.pkg; the single log entry for
  // gone.pkg shows the redirect was followed once.
  service_->set_fault("/packages/gone.pkg",
                      {.status = 307, .redirect_to = service_->url("/packages/other.pkg")});
  httplib::Client client("127.0.0.1", service_->port());
  client.set_follow_location(true);
  auto followed = client.Get("/packages/gone.pkg");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "other");
  ASSERT_EQ(service_->requests_for("/packages/gone.pkg").size(), 1u);
}

// Runs a download on its own thread and tells when the headers have come.
class BackgroundFetch {
 public:
  // The thread captures this, so the object must stay where it is while the download runs. The
  // future is made from headers_ during member initialization, before the thread starts in the
  // body.
  BackgroundFetch(const LocalUpdateService& service, std::string target)
      : client_("127.0.0.1", service.port()) {
    thread_ = std::thread([this, target] {
      auto result = client_.Get(
          target,
          [this](const httplib::Response& response) {
            headers_.set_value(response.status);
            // Marks the promise as set, so the fallback after Get does not set it a second time,
            // which would throw.
            headers_set_ = true;
            return true;
          },
          [this](const char*, std::size_t size) {
            received_ += size;
            return true;
          });
      error_ = result.error();
      // A transfer that fails before headers still releases status() with 0.
      if (!headers_set_) headers_.set_value(0);
      done_ = true;
    });
  }
  // Joining here keeps the thread from touching members after they are destroyed.
  ~BackgroundFetch() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The status once the headers are in; 0 when the transfer failed before.
  int status() {
    // Waiting at most 30 s means a hung service gives -1 instead of blocking the test; a
    // shared_future lets status() be called more than once.
    if (headers_future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
    return headers_future_.get();
  }
  std::size_t received() const { return received_; }
  bool done() const { return done_; }
  httplib::Error error() const { return error_; }

 private:
  httplib::Client client_;
  std::promise<int> headers_;
  std::shared_future<int> headers_future_ = headers_.get_future().share();
  // received_ and done_ are atomic because the test thread reads them during the download; error_
  // is only read after join.
  std::atomic<std::size_t> received_ = 0;
  bool headers_set_ = false;
  std::atomic<bool> done_ = false;
  httplib::Error error_ = httplib::Error::Unknown;
  std::thread thread_;
};

TEST_F(ServiceTest, GateHoldsTheBodyUntilOpened) {
  // gate_after 1000 sends at most 1000 body bytes, then holds the answer until the gate opens;
  // headers are already out, so status() returns 200 while the body waits.
  service_->set_fault("/packages/full.pkg", {.gate = "download", .gate_after = 1000});
  BackgroundFetch first(*service_, "/packages/full.pkg");
  BackgroundFetch second(*service_, "/packages/full.pkg");
  // Both answers must be held at the gate before the counts below mean anything.
  ASSERT_TRUE(service_->wait_at_gate("download", 2));
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(second.status(), 200);
  EXPECT_FALSE(first.done());
  EXPECT_LE(first.received(), 1000u);

  service_->open_gate("download");
  first.join();
  second.join();
  EXPECT_EQ(first.error(), httplib::Error::Success);
  EXPECT_EQ(first.received(), full_.size());
  EXPECT_EQ(second.received(), full_.size());
  // An open gate stays open.
  EXPECT_TRUE(fetch(*service_, "/packages/full.pkg").body == full_);
}

TEST_F(ServiceTest, CountsPackageAnswersOpenAtOnce) {
  write_file(root_ / "packages" / "other.pkg", full_);
  // The test expects three open answers with four held: the held manifest does not count, and
  // other.pkg counts although it is held before its first byte.
  service_->set_fault("/packages/full.pkg", {.gate = "download", .gate_after = 1000});
  // Held before its first byte, it is open all the same.
  service_->set_fault("/packages/other.pkg", {.gate = "download"});
  service_->set_fault(std::string(kManifestPath), {.gate = "manifest", .gate_after = 10});
  EXPECT_EQ(service_->open_answers(), 0u);
  EXPECT_EQ(service_->max_open_answers(), 0u);
  {
    BackgroundFetch first(*service_, "/packages/full.pkg");
    BackgroundFetch second(*service_, "/packages/full.pkg");
    BackgroundFetch third(*service_, "/packages/other.pkg");
    BackgroundFetch manifest(*service_, std::string(kManifestPath));
    ASSERT_TRUE(service_->wait_at_gate("download", 3));
    ASSERT_TRUE(service_->wait_at_gate("manifest", 1));
    EXPECT_EQ(service_->open_answers(), 3u);
    EXPECT_EQ(service_->max_open_answers(), 3u);

    service_->open_gate("download");
    service_->open_gate("manifest");
    for (BackgroundFetch* done : {&first, &second, &third, &manifest}) {
      done->join();
      EXPECT_EQ(done->error(), httplib::Error::Success);
    }
    EXPECT_EQ(third.received(), full_.size());
  }
  // Once every answer ends, the open count is 0 but the peak stays 3 until reset.
  EXPECT_EQ(service_->open_answers(), 0u);
  EXPECT_EQ(service_->max_open_answers(), 3u);

  service_->reset_max_open_answers();
  EXPECT_EQ(service_->max_open_answers(), 0u);
  // An empty body is never open; a full one is, while it is sent.
  fetch(*service_, "/packages/empty.pkg");
  EXPECT_EQ(service_->max_open_answers(), 0u);
  EXPECT_TRUE(fetch(*service_, "/packages/full.pkg").body == full_);
  EXPECT_EQ(service_->open_answers(), 0u);
  EXPECT_EQ(service_->max_open_answers(), 1u);
}

TEST_F(ServiceTest, ResetKeepsTheAnswersStillOpen) {
  service_->set_fault("/packages/full.pkg", {.gate = "held", .gate_after = 1000});
  BackgroundFetch first(*service_, "/packages/full.pkg");
  BackgroundFetch second(*service_, "/packages/full.pkg");
  ASSERT_TRUE(service_->wait_at_gate("held", 2));
  // The reset starts the peak from the answers still open, 2 here, not from 0.
  service_->reset_max_open_answers();
  EXPECT_EQ(service_->max_open_answers(), 2u);
  service_->open_gate("held");
  first.join();
  second.join();
  EXPECT_EQ(service_->open_answers(), 0u);
  EXPECT_EQ(service_->max_open_answers(), 2u);
}

TEST_F(ServiceTest, ShortAnswersCloseWhenTheConnectionEnds) {
  // Answers cut short by truncation, or sent with an error status, must close when their
  // connection ends; they run one after another, so the peak is 1.
  for (const Fault& fault : {Fault{.truncate_after = 20000},
                             Fault{.truncate_after = 100, .chunked = true}, Fault{.status = 500}}) {
    service_->set_fault("/packages/full.pkg", fault);
    fetch(*service_, "/packages/full.pkg");
    EXPECT_EQ(service_->open_answers(), 0u);
  }
  EXPECT_EQ(service_->max_open_answers(), 1u);
}

TEST_F(ServiceTest, GateBeforeAnEmptyBodyHoldsTheHeaders) {
  // With no gate_after and an empty body, the gate holds the headers too, so the status is only
  // known after the gate opens.
  service_->set_fault("/packages/empty.pkg", {.gate = "empty"});
  BackgroundFetch fetch_empty(*service_, "/packages/empty.pkg");
  ASSERT_TRUE(service_->wait_at_gate("empty", 1));
  EXPECT_FALSE(fetch_empty.done());
  service_->open_gate("empty");
  EXPECT_EQ(fetch_empty.status(), 200);
}

TEST_F(ServiceTest, ClientLeavingMidBodyLeavesTheServiceRunning) {
  // 4 << 20 is 4 MiB, more than the socket buffers are likely to hold, so writes after the gate
  // fail once the client is gone.
  write_file(root_ / "packages" / "big.pkg", package_bytes(4 << 20));
  service_->set_fault("/packages/big.pkg", {.gate = "left", .gate_after = 100});
  {
    httplib::Client client("127.0.0.1", service_->port());
    // The receiver refuses the first bytes, so the client drops the connection.
    auto result = client.Get("/packages/big.pkg", [](const char*, std::size_t) { return false; });
    EXPECT_FALSE(result);
  }
  // The answer still reaches the gate after the client has left and counts as open until its
  // writes fail.
  ASSERT_TRUE(service_->wait_at_gate("left", 1));
  EXPECT_EQ(service_->open_answers(), 1u);
  service_->open_gate("left");
  // The next writes fail and the answer is over.
  EXPECT_TRUE(service_->wait_for_open_answers(0));
  // The abandoned answer ends while this one is served.
  EXPECT_TRUE(fetch(*service_, "/packages/full.pkg").body == full_);
  // The log must hold this request too, showing the service went on accepting requests.
  ASSERT_TRUE(service_->wait_for_requests("/packages/full.pkg", 1));
  EXPECT_EQ(fetch(*service_, std::string(kManifestPath)).status, 200);
}

TEST_F(ServiceTest, StopReleasesWaitingAnswers) {
  write_file(root_ / "packages" / "slow.pkg", full_);
  // The gate never opens and the pauses last an hour, so only stop() can end these answers.
  service_->set_fault("/packages/full.pkg", {.gate = "never"});
  service_->set_fault(std::string(kManifestPath), {.delay = std::chrono::hours(1)});
  service_->set_fault("/packages/slow.pkg",
                      {.slow_body = true, .slow_chunk = 100, .slow_pause = std::chrono::hours(1)});
  BackgroundFetch gated(*service_, "/packages/full.pkg");
  BackgroundFetch delayed(*service_, std::string(kManifestPath));
  BackgroundFetch slow(*service_, "/packages/slow.pkg");
  ASSERT_TRUE(service_->wait_at_gate("never", 1));
  // The delayed manifest is not an open answer, so its arrival is checked through the log instead.
  ASSERT_TRUE(service_->wait_for_requests(kManifestPath, 1));
  // Both package bodies have begun.
  ASSERT_TRUE(service_->wait_for_open_answers(2));
  service_->stop();
  gated.join();
  delayed.join();
  slow.join();
  EXPECT_NE(gated.error(), httplib::Error::Success);
  EXPECT_LT(gated.received(), full_.size());
  EXPECT_NE(slow.error(), httplib::Error::Success);
  EXPECT_LT(slow.received(), full_.size());
  EXPECT_EQ(service_->open_answers(), 0u);
  // A second stop() is expected to return without effect.
  service_->stop();
}

// A missing root fails with a message, and a second service on the port held by the first fails
// with the exact listen error.
TEST(ServiceStart, RefusesAMissingRootAndABusyPort) {
  TempDir root;
  auto missing = LocalUpdateService::start({.root = root / "missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("is not a directory"), std::string::npos);

  auto first = LocalUpdateService::start({.root = root.path()});
  ASSERT_TRUE(first.has_value());
  auto second = LocalUpdateService::start({.root = root.path(), .port = (*first)->port()});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string((*first)->port()));
}

}  // namespace
}  // namespace tests::update_service
