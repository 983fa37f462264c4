#include <curl/curl.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>

#include "src/main/startup.hpp"

int main(int argc, char** argv) {
  // A closed pipe is a write error to report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 512 KiB and more (the host state's text, SQLite's copy of it,
  // package buffers) are mapped and unmapped on their own. Without a fixed
  // threshold glibc raises it after the first large free, and such blocks,
  // freed on one worker thread's heap, stay resident beside the next ones.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // libcurl's global state, once, before any thread exists.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("failed to initialise libcurl\n", stderr);
    return 1;
  }
  return updater_bootstrap::run_program(argc, argv);
}
