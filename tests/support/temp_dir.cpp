/*
 * Creates and removes per-test temporary directories and adds file and process helpers that abort
 * the test program instead of reporting errors. TempDir gets a unique name from mkdtemp and
 * removes the whole tree when it is destroyed. run_program uses argv[0] as the program name to
 * look up and passes the rest as its arguments.
 */
#include "tests/support/temp_dir.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "tests/support/child_process.hpp"

namespace tests::support {

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  // When no temporary directory can be found, /tmp is used.
  if (ec) base = "/tmp";
  std::string templ = (base / "ub-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so `templ` must be a writable buffer; afterwards it
  // holds the created path.
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp failed for " + templ);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  ChildOptions options;
  options.cleared_env.clear();
  options.search_path = true;
  options.stdin_null = false;
  options.stdout_target = StdoutTarget::Inherit;
  options.capture_stderr = false;
  const ChildOutcome outcome =
      run_child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
  // A child that was killed by a signal or never started gives -1, the same as an empty argv.
  return outcome.exited ? outcome.status : -1;
}

}  // namespace tests::support
