#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tests::support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates or replaces the file; aborts the test program on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Runs a program found through PATH with the argument vector (no shell)
// and waits for it. Returns its exit status, or -1 when it could not be
// started or did not exit normally.
int run_program(const std::vector<std::string>& argv);

}  // namespace tests::support
