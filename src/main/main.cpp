#include <curl/curl.h>

#include <csignal>
#include <cstdio>

#include "src/main/startup.hpp"

int main(int argc, char** argv) {
  // A closed pipe is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global state, once, before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("failed to initialise libcurl\n", stderr);
    return 1;
  }
  return updater_bootstrap::run_program(argc, argv);
}
