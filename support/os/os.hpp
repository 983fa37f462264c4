#pragma once

// The system calls made on files and directories, by the OS layer and by
// the code that writes trees above it, as one replaceable table, in the way
// of SQLite's VFS. Code calls `os()` and gets the real C library unless a
// test has installed a `ScopedOs` on the calling thread; such an override
// changes what that thread's calls do, and only while it is alive, so one
// unit can be shown a failing call without touching the rest of the process.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

struct open_how;

namespace support::os {

struct Os {
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*dup)(int fd);  // close-on-exec
  ssize_t (*read)(int fd, void* data, std::size_t size);
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  // openat2(2), which the C library does not wrap: -1 with ENOSYS on a kernel
  // without it.
  int (*openat2)(int dir_fd, const char* path, open_how* how, std::size_t size);
  int (*fstat)(int fd, struct stat* st);
  int (*fchmod)(int fd, mode_t mode);
  int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
  int (*symlinkat)(const char* target, int dir_fd, const char* path);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  ssize_t (*copy_file_range)(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size,
                             unsigned flags);
  ssize_t (*sendfile)(int out, int in, off_t* offset, std::size_t size);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*syncfs)(int fd);
  int (*fstatvfs)(int fd, struct statvfs* st);
};

// The C library's own functions.
const Os& real_os();

// The table in force on the calling thread.
const Os& os();

// Installs `table` for the calling thread until destroyed; the previous
// table comes back then. Overrides nest.
class ScopedOs {
 public:
  explicit ScopedOs(const Os& table);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  const Os* previous_;
};

}  // namespace support::os
