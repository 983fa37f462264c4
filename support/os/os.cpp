#include "support/os/os.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support::os {

namespace {

int real_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
int real_close(int fd) { return ::close(fd); }
int real_dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
ssize_t real_read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t real_pread(int fd, void* data, std::size_t size, off_t offset) {
  return ::pread(fd, data, size, offset);
}
ssize_t real_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int real_fsync(int fd) { return ::fsync(fd); }
int real_fstatat(int dir_fd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dir_fd, path, st, flags);
}
int real_unlinkat(int dir_fd, const char* path, int flags) {
  return ::unlinkat(dir_fd, path, flags);
}
DIR* real_fdopendir(int fd) { return ::fdopendir(fd); }
dirent* real_readdir(DIR* dir) { return ::readdir(dir); }
int real_closedir(DIR* dir) { return ::closedir(dir); }
int real_openat2(int dir_fd, const char* path, open_how* how, std::size_t size) {
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, how, size));
}

constexpr Os kRealOs{real_openat,  real_close,    real_dup,     real_read,     real_pread,
                     real_write,   real_fsync,    real_fstatat, real_unlinkat, real_fdopendir,
                     real_readdir, real_closedir, real_openat2};

thread_local const Os* current = &kRealOs;

}  // namespace

const Os& real_os() { return kRealOs; }

const Os& os() { return *current; }

ScopedOs::ScopedOs(const Os& table) : previous_(current) { current = &table; }

ScopedOs::~ScopedOs() { current = previous_; }

}  // namespace support::os
