// A preloaded library that makes a directory look like a disk that fills up.
//
// UB_ENOSPC_DIR     the directory; only writes to files below it are counted
// UB_ENOSPC_BUDGET  bytes that may still be written there (no limit when unset)
// UB_ENOSPC_LOG     optional file (outside the directory) that gets one line
//                   per counted call: "<bytes before> <bytes> <call> <path>"
//
// Once the budget is spent, write, pwrite, writev, pwritev, copy_file_range,
// sendfile and fallocate on such files fail with ENOSPC; the call that
// crosses the budget writes what still fits, as a filling disk does.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Signatures of the next definitions of the wrapped functions, so the pointers that dlsym returns
// can be called with the right argument types.
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*pwritev64_fn)(int, const struct iovec*, int, off64_t);
typedef ssize_t (*pwritev2_fn)(int, const struct iovec*, int, off_t, int);
typedef ssize_t (*pwritev64v2_fn)(int, const struct iovec*, int, off64_t, int);
typedef ssize_t (*copy_file_range_fn)(int, loff_t*, int, loff_t*, size_t, unsigned int);
typedef ssize_t (*sendfile_fn)(int, int, off_t*, size_t);
typedef ssize_t (*sendfile64_fn)(int, int, off64_t*, size_t);
typedef int (*fallocate_fn)(int, int, off_t, off_t);
typedef int (*fallocate64_fn)(int, int, off64_t, off64_t);
typedef int (*posix_fallocate_fn)(int, off_t, off_t);
typedef int (*posix_fallocate64_fn)(int, off64_t, off64_t);

// The next definitions of the wrapped functions, filled by init; the wrappers call through these
// rather than by name, or they would call themselves.
static struct {
  write_fn write;
  pwrite_fn pwrite;
  pwrite64_fn pwrite64;
  writev_fn writev;
  pwritev_fn pwritev;
  pwritev64_fn pwritev64;
  pwritev2_fn pwritev2;
  pwritev64v2_fn pwritev64v2;
  copy_file_range_fn copy_file_range;
  sendfile_fn sendfile;
  sendfile64_fn sendfile64;
  fallocate_fn fallocate;
  fallocate64_fn fallocate64;
  posix_fallocate_fn posix_fallocate;
  posix_fallocate64_fn posix_fallocate64;
} real;

// Makes init run exactly once, on the first wrapped call from whichever thread comes first.
static pthread_once_t once = PTHREAD_ONCE_INIT;
// Held from grant through the real call to charge, so two threads cannot both be granted the same
// remaining bytes and overshoot the budget together.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Set only at the end of init; while it is zero, tracked reports nothing, so every call passes
// straight through, as when UB_ENOSPC_DIR is unset, empty or too long.
static int active;
static char dir[PATH_MAX];
static size_t dir_len;
static unsigned long long budget = ULLONG_MAX;
// Bytes written so far to all tracked files together; the budget is shared, not per file.
static unsigned long long spent;
static int log_fd = -1;

// The real functions are looked up before any early return, so the wrappers can pass calls through
// even when the shim stays inactive.
static void init(void) {
  real.write = (write_fn)dlsym(RTLD_NEXT, "write");
  real.pwrite = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
  real.pwrite64 = (pwrite64_fn)dlsym(RTLD_NEXT, "pwrite64");
  real.writev = (writev_fn)dlsym(RTLD_NEXT, "writev");
  real.pwritev = (pwritev_fn)dlsym(RTLD_NEXT, "pwritev");
  real.pwritev64 = (pwritev64_fn)dlsym(RTLD_NEXT, "pwritev64");
  real.pwritev2 = (pwritev2_fn)dlsym(RTLD_NEXT, "pwritev2");
  real.pwritev64v2 = (pwritev64v2_fn)dlsym(RTLD_NEXT, "pwritev64v2");
  real.copy_file_range = (copy_file_range_fn)dlsym(RTLD_NEXT, "copy_file_range");
  real.sendfile = (sendfile_fn)dlsym(RTLD_NEXT, "sendfile");
  real.sendfile64 = (sendfile64_fn)dlsym(RTLD_NEXT, "sendfile64");
  real.fallocate = (fallocate_fn)dlsym(RTLD_NEXT, "fallocate");
  real.fallocate64 = (fallocate64_fn)dlsym(RTLD_NEXT, "fallocate64");
  real.posix_fallocate = (posix_fallocate_fn)dlsym(RTLD_NEXT, "posix_fallocate");
  real.posix_fallocate64 = (posix_fallocate64_fn)dlsym(RTLD_NEXT, "posix_fallocate64");

  const char* named = getenv("UB_ENOSPC_DIR");
  if (named == NULL || named[0] == '\0') return;
  // Resolved so the prefix matches the canonical paths that /proc/self/fd links name; when it
  // cannot be resolved, the name is used as given.
  char* resolved = realpath(named, NULL);
  const char* use = resolved != NULL ? resolved : named;
  // A path that does not fit leaves the shim inactive rather than cutting the directory name
  // short.
  if (strlen(use) >= sizeof dir) {
    free(resolved);
    return;
  }
  strcpy(dir, use);
  free(resolved);
  dir_len = strlen(dir);
  while (dir_len > 1 && dir[dir_len - 1] == '/') dir[--dir_len] = '\0';

  const char* limit = getenv("UB_ENOSPC_BUDGET");
  // Parsed as decimal; text without leading digits gives a budget of 0, so every non-empty write
  // below the directory is refused.
  if (limit != NULL && limit[0] != '\0') budget = strtoull(limit, NULL, 10);
  const char* log = getenv("UB_ENOSPC_LOG");
  if (log != NULL && log[0] != '\0') {
    // Opened with open, which is not wrapped, and written only through real.write, so log lines
    // never go through the wrappers or count against the budget.
    log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  active = 1;
}

static void ensure_init(void) { pthread_once(&once, init); }

// Whether `fd` is a file below the directory; its path goes to `path`.
static int tracked(int fd, char* path, size_t capacity) {
  if (!active || fd < 0) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, capacity - 1);
  // A closed or unknown descriptor has no link and counts as untracked, so the real call reports
  // its own error.
  if (n <= 0) return 0;
  path[n] = '\0';
  return strncmp(path, dir, dir_len) == 0 && path[dir_len] == '/';
}

// With the lock held: how many of `want` bytes still fit.
static size_t grant(size_t want) {
  // The spent >= budget test keeps the subtraction from wrapping; with budget 100, spent 70 and
  // want 50, left is 30 and 30 is granted.
  const unsigned long long left = spent >= budget ? 0 : budget - spent;
  return want < left ? want : (size_t)left;
}

// With the lock held: counts `written` bytes and logs them.
static void charge(ssize_t written, const char* call, const char* path) {
  // Failed (-1) and zero-byte calls change nothing and are not logged.
  if (written <= 0) return;
  if (log_fd >= 0) {
    char line[PATH_MAX + 128];
    // The line shows the count before this call, then the bytes this call wrote.
    const int n = snprintf(line, sizeof line, "%llu %zd %s %s\n", spent, written, call, path);
    // snprintf returns the length it wanted; when the line was cut, only the buffer minus its
    // terminator is written.
    if (n > 0) real.write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  }
  spent += (unsigned long long)written;
}

static size_t iov_total(const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// The first `limit` bytes of `iov` in `out`; returns the element count.
static int iov_trim(const struct iovec* iov, int count, size_t limit, struct iovec* out) {
  int used = 0;
  for (int i = 0; i < count && limit > 0; ++i) {
    out[used] = iov[i];
    if (out[used].iov_len > limit) out[used].iov_len = limit;
    limit -= out[used].iov_len;
    ++used;
  }
  return used;
}

// What begin decided: pass through, fail with ENOSPC, or run with a granted size under the lock.
enum { UNTRACKED, REFUSED, GRANTED };

// An untracked descriptor goes straight through. On a tracked one the call
// runs under the lock with at most the bytes that still fit, or is refused
// with ENOSPC when none do.
static int begin(int fd, size_t want, char* path, size_t capacity, size_t* granted) {
  ensure_init();
  if (!tracked(fd, path, capacity)) return UNTRACKED;
  pthread_mutex_lock(&lock);
  *granted = grant(want);
  if (want > 0 && *granted == 0) {
    pthread_mutex_unlock(&lock);
    errno = ENOSPC;
    return REFUSED;
  }
  return GRANTED;
}

// errno is saved because charge's log write may change it; the caller sees the errno of the real
// call.
static ssize_t finish(ssize_t result, const char* call, const char* path) {
  const int saved = errno;
  charge(result, call, path);
  pthread_mutex_unlock(&lock);
  errno = saved;
  return result;
}

ssize_t write(int fd, const void* buf, size_t count) {
  char path[PATH_MAX];
  size_t granted = 0;
  // GRANTED has no case and falls to the code after the switch.
  switch (begin(fd, count, path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.write(fd, buf, count);
    case REFUSED:
      return -1;
  }
  // With 30 bytes left and count 50, the real write gets 30 and the caller sees a short write of
  // 30; the next call is refused.
  return finish(real.write(fd, buf, granted), "write", path);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, count, path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwrite(fd, buf, count, offset);
    case REFUSED:
      return -1;
  }
  return finish(real.pwrite(fd, buf, granted, offset), "pwrite", path);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, count, path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwrite64(fd, buf, count, offset);
    case REFUSED:
      return -1;
  }
  return finish(real.pwrite64(fd, buf, granted, offset), "pwrite64", path);
}

// The vector calls write a trimmed copy of the vector when not all fits.
ssize_t writev(int fd, const struct iovec* iov, int count) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, iov_total(iov, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.writev(fd, iov, count);
    case REFUSED:
      return -1;
  }
  // At least one element, so the array is never zero-sized; with count 0, iov_trim returns 0 and
  // the real call gets an empty vector.
  struct iovec trimmed[count > 0 ? count : 1];
  // Only the copy is trimmed; the caller's vector is left as it was.
  const int used = iov_trim(iov, count, granted, trimmed);
  return finish(real.writev(fd, trimmed, used), "writev", path);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, iov_total(iov, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwritev(fd, iov, count, offset);
    case REFUSED:
      return -1;
  }
  struct iovec trimmed[count > 0 ? count : 1];
  const int used = iov_trim(iov, count, granted, trimmed);
  return finish(real.pwritev(fd, trimmed, used, offset), "pwritev", path);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, iov_total(iov, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwritev64(fd, iov, count, offset);
    case REFUSED:
      return -1;
  }
  struct iovec trimmed[count > 0 ? count : 1];
  const int used = iov_trim(iov, count, granted, trimmed);
  return finish(real.pwritev64(fd, trimmed, used, offset), "pwritev64", path);
}

ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, iov_total(iov, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwritev2(fd, iov, count, offset, flags);
    case REFUSED:
      return -1;
  }
  struct iovec trimmed[count > 0 ? count : 1];
  const int used = iov_trim(iov, count, granted, trimmed);
  return finish(real.pwritev2(fd, trimmed, used, offset, flags), "pwritev2", path);
}

ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(fd, iov_total(iov, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.pwritev64v2(fd, iov, count, offset, flags);
    case REFUSED:
      return -1;
  }
  struct iovec trimmed[count > 0 ? count : 1];
  const int used = iov_trim(iov, count, granted, trimmed);
  return finish(real.pwritev64v2(fd, trimmed, used, offset, flags), "pwritev64v2", path);
}

// The bytes a copy from `in` can still move: a copy at the end of its input
// needs no space and returns 0 even on a full disk.
static size_t input_left(int in, const off64_t* offset, size_t want) {
  struct stat64 st;
  if (fstat64(in, &st) != 0 || !S_ISREG(st.st_mode)) return want;
  // lseek64 with offset 0 and SEEK_CUR reads the file position without moving it.
  const off64_t position = offset != NULL ? *offset : lseek64(in, 0, SEEK_CUR);
  if (position < 0) return want;
  const off64_t left = st.st_size > position ? st.st_size - position : 0;
  return (unsigned long long)left < want ? (size_t)left : want;
}

ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t length,
                        unsigned int flags) {
  char path[PATH_MAX];
  size_t granted = 0;
  // The space asked for is what the input can still supply, so a copy at the end of its input
  // returns 0 instead of failing on a full budget.
  switch (begin(out, input_left(in, in_offset, length), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.copy_file_range(in, in_offset, out, out_offset, length, flags);
    case REFUSED:
      return -1;
  }
  return finish(real.copy_file_range(in, in_offset, out, out_offset, granted, flags),
                "copy_file_range", path);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  char path[PATH_MAX];
  size_t granted = 0;
  // The 32-bit offset is copied into a 64-bit local for input_left; the caller's own pointer still
  // goes to the real call and is updated there.
  const off64_t position = offset != NULL ? *offset : 0;
  switch (begin(out, input_left(in, offset != NULL ? &position : NULL, count), path, sizeof path,
                &granted)) {
    case UNTRACKED:
      return real.sendfile(out, in, offset, count);
    case REFUSED:
      return -1;
  }
  return finish(real.sendfile(out, in, offset, granted), "sendfile", path);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) {
  char path[PATH_MAX];
  size_t granted = 0;
  switch (begin(out, input_left(in, offset, count), path, sizeof path, &granted)) {
    case UNTRACKED:
      return real.sendfile64(out, in, offset, count);
    case REFUSED:
      return -1;
  }
  return finish(real.sendfile64(out, in, offset, granted), "sendfile64", path);
}

// Reserving space: refused unless the whole length still fits; the bytes
// are counted when they are written.
static int reservation_fits(int fd, long long length) {
  ensure_init();
  char path[PATH_MAX];
  if (!tracked(fd, path, sizeof path)) return 1;
  pthread_mutex_lock(&lock);
  const int fits = length <= 0 || grant((size_t)length) == (size_t)length;
  pthread_mutex_unlock(&lock);
  return fits;
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  // fallocate reports failure as -1 with errno set.
  if (!reservation_fits(fd, length)) {
    errno = ENOSPC;
    return -1;
  }
  return real.fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  if (!reservation_fits(fd, length)) {
    errno = ENOSPC;
    return -1;
  }
  return real.fallocate64(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  // posix_fallocate returns the error number itself instead of setting errno.
  if (!reservation_fits(fd, length)) return ENOSPC;
  return real.posix_fallocate(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  if (!reservation_fits(fd, length)) return ENOSPC;
  return real.posix_fallocate64(fd, offset, length);
}
