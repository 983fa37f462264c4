#pragma once

// What a test program that makes requests with libcurl sets up once, as
// main does in the program: libcurl's global state, SIGPIPE ignored
// (requests run with CURLOPT_NOSIGNAL), and no proxy from the environment
// between the tests and 127.0.0.1. Including this header registers it, once
// per test program.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace tests::support {

// Unsets every proxy variable libcurl reads.
inline void clear_proxy_variables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

class CurlEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    clear_proxy_variables();
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  }
  void TearDown() override { curl_global_cleanup(); }
};

// One object for the whole program, however many files include this.
[[maybe_unused]] inline ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace tests::support
