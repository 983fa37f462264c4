#include "fs_utils/src/blocking_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "support/os/file_io.hpp"

namespace fs_utils {

using support::IoError;

namespace {

support::unexpected<IoError> last_error() { return support::fail(IoError::last_os_error()); }

// fsync, or syncfs when `whole_filesystem`, on a descriptor opened here.
IoResult flush_opened(const std::filesystem::path& path, bool whole_filesystem) {
  auto fd = support::os::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return support::fail(std::move(fd.error()));
  if (!whole_filesystem) return support::os::fsync_fd(fd->get());
  if (support::os::retry_interrupted([&] { return ::syncfs(fd->get()); }) != 0) return last_error();
  return {};
}

}  // namespace

support::Result<bool, IoError> try_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return last_error();
}

support::Result<bool, IoError> is_directory(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return S_ISDIR(st.st_mode);
}

IoResult rename_path(const std::filesystem::path& source,
                     const std::filesystem::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) return last_error();
  return {};
}

IoResult fsync_path(const std::filesystem::path& path) { return flush_opened(path, false); }

IoResult sync_filesystem(const std::filesystem::path& path) { return flush_opened(path, true); }

support::Result<std::uint64_t, IoError> available_bytes(const std::filesystem::path& path) {
  struct statvfs st;
  if (support::os::retry_interrupted([&] { return ::statvfs(path.c_str(), &st); }) != 0) {
    return last_error();
  }
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t block_size = st.f_frsize;
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

IoResult remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

IoResult create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return support::fail(IoError::from_os(ec.value()));
  return {};
}

IoResult create_empty_file_synced(const std::filesystem::path& path) {
  auto fd =
      support::os::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return support::fail(std::move(fd.error()));
  if (auto synced = support::os::fsync_fd(fd->get()); !synced) return synced;
  return support::os::close_checked(std::move(*fd));
}

}  // namespace fs_utils
