#pragma once

// The install root, opened once per engine operation. Every path below it
// is reached from this descriptor with every symbolic link refused
// (support::os::open_beneath), so neither a package nor whoever can write in
// the root can lead a step of the engine outside it. The root's own path may
// be a link: it is followed once, when the root is opened.

#include <filesystem>
#include <memory>
#include <string_view>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace fs_utils {

class RootDir {
 public:
  // Opens the directory at `path` (links on the way followed).
  static support::Result<RootDir, support::IoError> open(std::filesystem::path path);

  int fd() const { return fd_->get(); }
  // The path it was opened by, for what users read.
  const std::filesystem::path& path() const { return path_; }
  // `relative` below the root, as users read it.
  std::filesystem::path shown(std::string_view relative) const;
  // The directory's path as the kernel names it now, without any link: for
  // a library that opens its files by name (SQLite).
  support::Result<std::filesystem::path, support::IoError> resolved_path() const;

  // `error` met at `relative`, with the path named when a link was refused
  // or the path would leave the root.
  support::IoError at(std::string_view relative, support::IoError error) const;

 private:
  RootDir(std::filesystem::path path, std::shared_ptr<const support::os::UniqueFd> fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  std::shared_ptr<const support::os::UniqueFd> fd_;
};

}  // namespace fs_utils
