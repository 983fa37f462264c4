/*
 * Binds every slot of the Os table to the C library function of the same name, or to a direct
 * system call where no wrapper exists, and keeps the table in force for each thread in a
 * thread-local pointer. os() reads that pointer and ScopedOs swaps it, saving the previous one to
 * put back on destruction. Each thread starts with the real table, so an override on one thread
 * never changes calls made on another. Overrides unwind correctly when destroyed in reverse order
 * of creation, as nested scopes are.
 */
#include "support/os/os.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support::os {

namespace {

int real_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
int real_close(int fd) { return ::close(fd); }
// F_DUPFD_CLOEXEC sets close-on-exec atomically on the copy, which plain dup would not; the 0 asks
// for the lowest free descriptor.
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
  // The call goes through syscall with SYS_openat2; on a kernel without openat2 it returns -1 with
  // ENOSYS, and the long result is narrowed to the int a descriptor fits in.
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, how, size));
}

int real_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int real_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int real_mkdirat(int dir_fd, const char* path, mode_t mode) {
  return ::mkdirat(dir_fd, path, mode);
}
int real_symlinkat(const char* target, int dir_fd, const char* path) {
  return ::symlinkat(target, dir_fd, path);
}
int real_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int real_renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
ssize_t real_copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size,
                             unsigned flags) {
  return ::copy_file_range(in, in_offset, out, out_offset, size, flags);
}
ssize_t real_sendfile(int out, int in, off_t* offset, std::size_t size) {
  return ::sendfile(out, in, offset, size);
}
off_t real_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int real_syncfs(int fd) { return ::syncfs(fd); }
int real_fstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }

// Designated initialisers name each slot and must follow the member order of Os; constexpr builds
// the table at compile time.
constexpr Os kRealOs{
    .openat = real_openat,
    .close = real_close,
    .dup = real_dup,
    .read = real_read,
    .pread = real_pread,
    .write = real_write,
    .fsync = real_fsync,
    .fstatat = real_fstatat,
    .unlinkat = real_unlinkat,
    .fdopendir = real_fdopendir,
    .readdir = real_readdir,
    .closedir = real_closedir,
    .openat2 = real_openat2,
    .fstat = real_fstat,
    .fchmod = real_fchmod,
    .mkdirat = real_mkdirat,
    .symlinkat = real_symlinkat,
    .linkat = real_linkat,
    .renameat = real_renameat,
    .copy_file_range = real_copy_file_range,
    .sendfile = real_sendfile,
    .lseek = real_lseek,
    .syncfs = real_syncfs,
    .fstatvfs = real_fstatvfs,
};

// thread_local keeps an override on one thread from reaching calls on any other thread.
thread_local const Os* current = &kRealOs;

}  // namespace

const Os& real_os() { return kRealOs; }

const Os& os() { return *current; }

// The constructor saves the table in force and the destructor restores it, which is how nested
// overrides unwind.
ScopedOs::ScopedOs(const Os& table) : previous_(current) { current = &table; }

ScopedOs::~ScopedOs() { current = previous_; }

}  // namespace support::os
