#include "fs_utils/src/blocking_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace fs_utils {

using support::IoError;

namespace {

support::unexpected<IoError> last_error() { return support::fail(IoError::last_os_error()); }

// fsync, or syncfs when `whole_filesystem`, on a descriptor opened here.
IoResult flush_opened(const std::filesystem::path& path, bool whole_filesystem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  int rc;
  do {
    rc = whole_filesystem ? ::syncfs(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int flush_errno = rc != 0 ? errno : 0;
  ::close(fd);
  if (flush_errno != 0) return support::fail(IoError::from_os(flush_errno));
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
  while (::statvfs(path.c_str(), &st) != 0) {
    if (errno != EINTR) return last_error();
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int sync_errno = rc != 0 ? errno : 0;
  const int close_rc = ::close(fd);
  const int close_errno = close_rc != 0 ? errno : 0;
  if (sync_errno != 0) return support::fail(IoError::from_os(sync_errno));
  if (close_errno != 0 && close_errno != EINTR) return support::fail(IoError::from_os(close_errno));
  return {};
}

}  // namespace fs_utils
