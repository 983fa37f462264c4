// A preloaded library that records every file-system change made below one
// directory, so that the states a power cut could leave can be rebuilt.
//
// UB_RECORD_ROOT   the directory; only changes below it (and to it) count
// UB_RECORD_TRACE  the trace: one line per change, in the order they happened
// UB_RECORD_DATA   the bytes that writes stored, appended; trace lines point
//                  into it
//
// Trace lines (paths relative to the directory, '%'-escaped; "." is the
// directory itself; INO an inode number of its file system):
//   C INO MODE PATH      a regular file created
//   M INO MODE PATH      a directory created
//   S INO PATH TARGET    a symbolic link created
//   L FROM TO            a hard link
//   R FROM TO            a rename
//   U PATH               an unlink
//   D PATH               an rmdir
//   W INO OFFSET LENGTH DATA-OFFSET   bytes written
//   T INO SIZE           a file's size set
//   P INO MODE           permission bits set
//   F INO                fsync or fdatasync of a file or directory
//   Y                    syncfs or sync
//   X CALL PATH          a change the recorder cannot follow
//
// Every recorded call runs under one lock with its line, so the trace order
// is the order of the calls, whichever thread made them.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define REAL(name) static __typeof__(&name) real_##name

// One pointer per wrapped call, with the exact type of that call. Each wrapper calls ready()
// before it uses its pointer, directly or through tracked_fd, and ready() runs init, so the
// pointers are bound by then. Calling these pointers instead of the names reaches the next
// definition, usually libc's, rather than the wrapper itself.
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(creat64);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(pwritev64);
REAL(pwritev2);
REAL(pwritev64v2);
REAL(copy_file_range);
REAL(sendfile);
REAL(sendfile64);
REAL(ftruncate);
REAL(ftruncate64);
REAL(truncate);
REAL(truncate64);
REAL(fallocate);
REAL(posix_fallocate);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(link);
REAL(linkat);
REAL(symlink);
REAL(symlinkat);
REAL(unlink);
REAL(unlinkat);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);
REAL(mkstemp);
REAL(mkostemp);
REAL(mkstemps);
REAL(mkostemps);
REAL(mkdtemp);
REAL(fchmod);
REAL(chmod);
REAL(fchmodat);
REAL(fsync);
REAL(fdatasync);
REAL(syncfs);
REAL(sync);

// Makes init run exactly once in the process, on the first wrapped call from any thread.
static pthread_once_t once = PTHREAD_ONCE_INIT;
// Held around each recorded call and its trace line, so two threads can never interleave a change
// with the other's line.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// Stays 0 unless init found all three variables, resolved the root and opened both files; while it
// is 0 every wrapper just calls through.
static int active;
// The realpath of UB_RECORD_ROOT, so that it compares by plain prefix with the absolute paths from
// /proc/self/fd and resolve().
static char root[PATH_MAX];
static size_t root_len;
// Device of the root. Inode numbers only tell files apart within one device, so descriptors on
// another file system are never recorded.
static dev_t root_dev;
static int trace_fd = -1;
static int data_fd = -1;
// Current length of the data file, which is the DATA-OFFSET of the next stored bytes. It starts at
// the file's existing size and only changes while the lock is held.
static unsigned long long data_size;
// Set while this thread holds the lock, so nested calls go straight through.
static __thread int inside;

#define BIND(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)

// The pointers are bound before the environment is read, so the wrappers can still call through
// when recording stays off.
static void init(void) {
  BIND(open);
  BIND(open64);
  BIND(openat);
  BIND(openat64);
  BIND(creat);
  BIND(creat64);
  BIND(write);
  BIND(pwrite);
  BIND(pwrite64);
  BIND(writev);
  BIND(pwritev);
  BIND(pwritev64);
  BIND(pwritev2);
  BIND(pwritev64v2);
  BIND(copy_file_range);
  BIND(sendfile);
  BIND(sendfile64);
  BIND(ftruncate);
  BIND(ftruncate64);
  BIND(truncate);
  BIND(truncate64);
  BIND(fallocate);
  BIND(posix_fallocate);
  BIND(rename);
  BIND(renameat);
  BIND(renameat2);
  BIND(link);
  BIND(linkat);
  BIND(symlink);
  BIND(symlinkat);
  BIND(unlink);
  BIND(unlinkat);
  BIND(mkdir);
  BIND(mkdirat);
  BIND(rmdir);
  BIND(mkstemp);
  BIND(mkostemp);
  BIND(mkstemps);
  BIND(mkostemps);
  BIND(mkdtemp);
  BIND(fchmod);
  BIND(chmod);
  BIND(fchmodat);
  BIND(fsync);
  BIND(fdatasync);
  BIND(syncfs);
  BIND(sync);

  const char* named = getenv("UB_RECORD_ROOT");
  const char* trace = getenv("UB_RECORD_TRACE");
  const char* data = getenv("UB_RECORD_DATA");
  if (named == NULL || trace == NULL || data == NULL) return;
  // A root that does not resolve leaves recording off for the whole process.
  if (realpath(named, root) == NULL) return;
  root_len = strlen(root);
  struct stat st;
  if (stat(root, &st) != 0) return;
  root_dev = st.st_dev;
  // real_open, not the wrapper, because the wrapper would call ready() and so pthread_once from
  // inside init. O_APPEND keeps each write at the current end of the file.
  trace_fd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  data_fd = real_open(data, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (trace_fd < 0 || data_fd < 0) return;
  // Existing data is kept, so offsets continue from its end.
  data_size = (unsigned long long)lseek(data_fd, 0, SEEK_END);
  // Set last, so no call is recorded before both files are open.
  active = 1;
}

// True when recording is on and this thread is not already inside a recorded call. Calls made
// while the lock is held, whether by the recorder or by the real function, go straight through and
// never try to take the lock again.
static int ready(void) {
  pthread_once(&once, init);
  return active && !inside;
}

static void enter(void) {
  pthread_mutex_lock(&lock);
  inside = 1;
}

// errno is written last, after the unlock and any recorder calls, so the caller sees the value
// saved right after the real call.
static void leave(int saved_errno) {
  inside = 0;
  pthread_mutex_unlock(&lock);
  errno = saved_errno;
}

// Loops over partial writes and retries on EINTR. Any other failure or a zero return silently
// stops, so the program's own call never fails because of the trace.
static void write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = real_write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= (size_t)n;
  }
}

// One trace line; %s arguments must already be escaped.
static void emit(const char* format, ...) {
  // A line that would not fit is dropped whole rather than written cut. One byte is kept back so
  // the terminator can become the newline.
  char line[3 * PATH_MAX + 128];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n <= 0 || (size_t)n >= sizeof line - 1) return;
  line[n] = '\n';
  // The whole line goes out in one write_all, behind the O_APPEND descriptor.
  write_all(trace_fd, line, (size_t)n + 1);
}

// Appends to the data file; yields where the bytes start.
static unsigned long long store(const void* bytes, size_t length) {
  // The caller puts this offset in its W line; the bytes occupy [at, at + length) in the data
  // file.
  const unsigned long long at = data_size;
  write_all(data_fd, bytes, length);
  data_size += length;
  return at;
}

// `relative` escaped into `out`: '%', white space and control characters as %XX.
static void escape(const char* relative, char* out, size_t capacity) {
  // An empty relative path stands for the root itself. A space, '%', a control byte or a byte of
  // 0x7f or above becomes three characters, so "a b" is written as "a%20b". Output can therefore
  // be three times the input, which is why the buffers are 3 * PATH_MAX. The loop stops while 4
  // bytes still remain, room for one %XX and the terminator.
  size_t used = 0;
  if (relative[0] == '\0') relative = ".";
  for (const unsigned char* c = (const unsigned char*)relative; *c && used + 4 < capacity; ++c) {
    if (*c <= ' ' || *c == '%' || *c >= 0x7f) {
      used += (size_t)snprintf(out + used, capacity - used, "%%%02X", *c);
    } else {
      out[used++] = (char)*c;
    }
  }
  out[used] = '\0';
}

// The part of an absolute path below the root, escaped; 0 when it is not
// below the root.
static int below_root(const char* absolute, char* out, size_t capacity) {
  // The prefix test alone would accept a sibling: with root /tmp/r, "/tmp/r2/x" matches, but the
  // next character is '2', not '/' or the end, so it is rejected. The root itself gives an empty
  // rest, written as ".".
  if (strncmp(absolute, root, root_len) != 0) return 0;
  if (absolute[root_len] != '\0' && absolute[root_len] != '/') return 0;
  const char* rest = absolute + root_len;
  while (*rest == '/') ++rest;
  escape(rest, out, capacity);
  return 1;
}

// The absolute path of an open descriptor.
static int fd_path(int fd, char* out, size_t capacity) {
  // readlink does not add a terminator, so one byte of capacity is kept for it.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, capacity - 1);
  if (n <= 0) return 0;
  out[n] = '\0';
  return 1;
}

// The absolute path that `path` names relative to `dirfd`, its last
// component kept as it is (it may not exist, or be a link).
static int resolve(int dirfd, const char* path, char* out, size_t capacity) {
  // Only the parent goes through realpath; the last component stays as given. A name being created
  // may not exist yet, and unlink or rename of a symbolic link acts on the link, not on its
  // target.
  char base[PATH_MAX];
  if (path[0] == '/') {
    base[0] = '\0';
  } else if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == NULL) return 0;
  } else if (!fd_path(dirfd, base, sizeof base)) {
    return 0;
  }
  char joined[2 * PATH_MAX];
  // An absolute path gives "//path" here, since base is empty; realpath on the parent normalises
  // the doubled slash.
  snprintf(joined, sizeof joined, "%s/%s", base, path);
  size_t length = strlen(joined);
  while (length > 1 && joined[length - 1] == '/') joined[--length] = '\0';
  // joined always holds a slash, because base is absolute or empty. Example: with cwd /w and path
  // "d/f/", the trailing slash is trimmed to give "/w/d/f", realpath runs on "/w/d", and the name
  // is "f".
  char* slash = strrchr(joined, '/');
  const char* name = slash + 1;
  char parent[PATH_MAX];
  *slash = '\0';
  // A slash in first place leaves an empty parent string, which stands for "/".
  if (realpath(joined[0] != '\0' ? joined : "/", parent) == NULL) return 0;
  // ".", ".." and an empty name (from a path of just "/") name a directory itself, so the whole
  // path is resolved instead.
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || name[0] == '\0') {
    char whole[2 * PATH_MAX];
    snprintf(whole, sizeof whole, "%s/%s", parent, name);
    return realpath(whole, out) != NULL;
  }
  // No slash is added after the parent "/", so a file in / becomes "/name". A result that does not
  // fit counts as failure.
  const int n =
      snprintf(out, capacity, "%s%s%s", parent, strcmp(parent, "/") == 0 ? "" : "/", name);
  return n > 0 && (size_t)n < capacity;
}

static int path_below_root(int dirfd, const char* path, char* out, size_t capacity) {
  char absolute[PATH_MAX];
  return resolve(dirfd, path, absolute, sizeof absolute) && below_root(absolute, out, capacity);
}

// Whether `fd` is open on something below the root; its inode in `ino`.
static int tracked_fd(int fd, unsigned long long* ino) {
  // The inode comes from fstat, so that W, T, P and F lines name the file itself, which keeps its
  // identity through later renames.
  if (!ready() || fd < 0) return 0;
  char absolute[PATH_MAX];
  char relative[3 * PATH_MAX];
  if (!fd_path(fd, absolute, sizeof absolute)) return 0;
  if (!below_root(absolute, relative, sizeof relative)) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != root_dev) return 0;
  *ino = (unsigned long long)st.st_ino;
  return 1;
}

// ---- creating and opening ----

static int after_open(int fd, int existed, int flags, const char* relative) {
  // C only when the name did not exist before the call and the result is a regular file. Opening
  // an existing file with O_TRUNC gives T with size 0. Opening an existing file with O_CREAT but
  // without O_TRUNC changes nothing and emits nothing.
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != root_dev) return fd;
  if (!existed && S_ISREG(st.st_mode)) {
    emit("C %llu %o %s", (unsigned long long)st.st_ino, st.st_mode & 07777, relative);
  } else if (existed && (flags & O_TRUNC) && S_ISREG(st.st_mode)) {
    emit("T %llu 0", (unsigned long long)st.st_ino);
  }
  return fd;
}

// Only opens with O_CREAT or O_TRUNC can change the tree; others pass straight through.
static int opened(int dirfd, const char* path, int flags, mode_t mode,
                  int (*call)(int, const char*, int, ...)) {
  char relative[3 * PATH_MAX];
  const int mutating = (flags & (O_CREAT | O_TRUNC)) != 0;
  if (!ready() || !mutating || !path_below_root(dirfd, path, relative, sizeof relative)) {
    return call(dirfd, path, flags, mode);
  }
  enter();
  struct stat before;
  // Checked under the lock before the call, so no other recorded call can create the name between
  // the check and the open. AT_SYMLINK_NOFOLLOW tests the name itself.
  const int existed = fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = after_open(call(dirfd, path, flags, mode), existed, flags, relative);
  leave(errno);
  return fd;
}

// The mode argument only exists with O_CREAT or O_TMPFILE. Through varargs it is promoted to int,
// so it is read as an int.
static mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

// Gives opened a single variadic callee. open and open64 also end up here, as openat with
// AT_FDCWD.
static int openat_plain(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return real_openat(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(AT_FDCWD, path, flags, mode, openat_plain);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  // The 64 variants add O_LARGEFILE, as libc's open64 does.
  return opened(AT_FDCWD, path, flags | O_LARGEFILE, mode, openat_plain);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(dirfd, path, flags, mode, openat_plain);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(dirfd, path, flags | O_LARGEFILE, mode, openat_plain);
}

// glibc's fortified entry points for opens without a mode are routed through the wrappers, so they
// are recorded too.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

// creat is open with write-only, create and truncate.
int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) {
  return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// Temporary files and directories: libc creates them without calling the
// functions above.
static int made_temporary(char* template_path, int fd) {
  // existed is 0, so a regular file always gives a C line. The template now holds the generated
  // name, which is resolved to get the path.
  char relative[3 * PATH_MAX];
  if (fd >= 0 && path_below_root(AT_FDCWD, template_path, relative, sizeof relative))
    after_open(fd, 0, 0, relative);
  return fd;
}

// Expands to several statements that end in return, so it is only usable as a whole function body
// whose parameter is named template_path.
#define TEMPORARY(call_expression)                               \
  if (!ready()) return call_expression;                          \
  enter();                                                       \
  const int fd = made_temporary(template_path, call_expression); \
  leave(errno);                                                  \
  return fd

int mkstemp(char* template_path) { TEMPORARY(real_mkstemp(template_path)); }
int mkostemp(char* template_path, int flags) { TEMPORARY(real_mkostemp(template_path, flags)); }
int mkstemps(char* template_path, int suffix) { TEMPORARY(real_mkstemps(template_path, suffix)); }
int mkostemps(char* template_path, int suffix, int flags) {
  TEMPORARY(real_mkostemps(template_path, suffix, flags));
}
int mkstemp64(char* template_path) { return mkstemp(template_path); }
int mkostemp64(char* template_path, int flags) { return mkostemp(template_path, flags); }

static void record_made(char kind, int dirfd, const char* path, const char* relative);

char* mkdtemp(char* template_path) {
  if (!ready()) return real_mkdtemp(template_path);
  enter();
  char* made = real_mkdtemp(template_path);
  // Saved before path resolution and the fstatat in record_made can overwrite it.
  const int saved = errno;
  char relative[3 * PATH_MAX];
  if (made != NULL && path_below_root(AT_FDCWD, made, relative, sizeof relative))
    record_made('M', AT_FDCWD, made, relative);
  leave(saved);
  return made;
}

// ---- writing ----

// With the lock held, after `written` bytes went to `fd` at `offset`: the
// bytes are read back through a descriptor of our own (the caller's may be
// write-only, and a copy between files has no buffer to look at).
static void record_written(int fd, unsigned long long ino, ssize_t written, off64_t offset) {
  // The bytes are read back from the file itself, under the lock, so no other recorded write can
  // change the range between the write and the read. Opening /proc/self/fd/N gives a fresh
  // read-only descriptor whatever the caller's access mode.
  if (written <= 0) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int in = real_open(link, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    emit("X read-back %llu", ino);
    return;
  }
  char buffer[65536];
  // data_size before storing is where these bytes start in the data file.
  unsigned long long at = data_size;
  size_t done = 0;
  while (done < (size_t)written) {
    size_t piece = (size_t)written - done;
    if (piece > sizeof buffer) piece = sizeof buffer;
    // Reads in pieces of at most 64 KiB: 100000 bytes written at offset 10 are read as 65536 at
    // 10, then 34464 at 65546.
    const ssize_t n = pread64(in, buffer, piece, offset + (off64_t)done);
    if (n <= 0) break;
    store(buffer, (size_t)n);
    done += (size_t)n;
  }
  close(in);
  // A short read-back gives only an X line; the bytes already stored are left without a W line
  // pointing to them.
  if (done < (size_t)written) {
    emit("X read-back %llu", ino);
    return;
  }
  emit("W %llu %lld %zd %llu", ino, (long long)offset, written, at);
}

// A call that writes at the descriptor's position.
#define AT_POSITION(call_expression)                 \
  unsigned long long ino;                            \
  if (!tracked_fd(fd, &ino)) return call_expression; \
  enter();                                           \
  const ssize_t result = call_expression;            \
  const int saved = errno;                           \
  if (result > 0) {                                  \
    const off64_t end = lseek64(fd, 0, SEEK_CUR);    \
    record_written(fd, ino, result, end - result);   \
  }                                                  \
  leave(saved);                                      \
  return result

// A call that writes at a given offset.
#define AT_OFFSET(call_expression, offset)            \
  unsigned long long ino;                             \
  if (!tracked_fd(fd, &ino)) return call_expression;  \
  enter();                                            \
  const ssize_t result = call_expression;             \
  const int saved = errno;                            \
  record_written(fd, ino, result, (off64_t)(offset)); \
  leave(saved);                                       \
  return result

// AT_POSITION takes the position after the call minus the count. A file at position 4096 after a
// 100-byte write gives offset 3996. With O_APPEND the position afterwards is the end, so this
// still names where the bytes went.
ssize_t write(int fd, const void* buf, size_t count) { AT_POSITION(real_write(fd, buf, count)); }
ssize_t writev(int fd, const struct iovec* iov, int count) {
  AT_POSITION(real_writev(fd, iov, count));
}
// AT_OFFSET uses the caller's offset directly; record_written itself ignores results of zero or
// less.
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  AT_OFFSET(real_pwrite(fd, buf, count, offset), offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  AT_OFFSET(real_pwrite64(fd, buf, count, offset), offset);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  AT_OFFSET(real_pwritev(fd, iov, count, offset), offset);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  AT_OFFSET(real_pwritev64(fd, iov, count, offset), offset);
}
// An offset of -1 means the current position is used and advanced, so the position form applies.
// Each macro expands to a return, so the AT_OFFSET line only runs for other offsets.
ssize_t pwritev2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  if (offset == -1) {
    AT_POSITION(real_pwritev2(fd, iov, count, offset, flags));
  }
  AT_OFFSET(real_pwritev2(fd, iov, count, offset, flags), offset);
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int count, off64_t offset, int flags) {
  if (offset == -1) {
    AT_POSITION(real_pwritev64v2(fd, iov, count, offset, flags));
  }
  AT_OFFSET(real_pwritev64v2(fd, iov, count, offset, flags), offset);
}

// The kernel advances *out_offset, so the start is saved before the call. The destination
// parameter is named fd because the macros refer to fd.
ssize_t copy_file_range(int in, loff_t* in_offset, int fd, loff_t* out_offset, size_t length,
                        unsigned int flags) {
  if (out_offset != NULL) {
    const loff_t start = *out_offset;
    AT_OFFSET(real_copy_file_range(in, in_offset, fd, out_offset, length, flags), start);
  }
  AT_POSITION(real_copy_file_range(in, in_offset, fd, out_offset, length, flags));
}
// sendfile's offset pointer belongs to the input; the output is always written at fd's own
// position.
ssize_t sendfile(int fd, int in, off_t* offset, size_t count) {
  AT_POSITION(real_sendfile(fd, in, offset, count));
}
ssize_t sendfile64(int fd, int in, off64_t* offset, size_t count) {
  AT_POSITION(real_sendfile64(fd, in, offset, count));
}

// ---- sizes and modes ----

static void record_size(int fd, unsigned long long ino) {
  // Records the size the file has after the call, not the length asked for. A fallocate that keeps
  // the size therefore records an unchanged size.
  struct stat st;
  if (fstat(fd, &st) == 0) emit("T %llu %lld", ino, (long long)st.st_size);
}

#define SIZE_CHANGE(call_expression)                 \
  unsigned long long ino;                            \
  if (!tracked_fd(fd, &ino)) return call_expression; \
  enter();                                           \
  const int result = call_expression;                \
  const int saved = errno;                           \
  if (result == 0) record_size(fd, ino);             \
  leave(saved);                                      \
  return result

int ftruncate(int fd, off_t length) { SIZE_CHANGE(real_ftruncate(fd, length)); }
int ftruncate64(int fd, off64_t length) { SIZE_CHANGE(real_ftruncate64(fd, length)); }
// posix_fallocate reports errors as its return value rather than through -1, and both forms return
// 0 on success, which is all SIZE_CHANGE tests for.
int fallocate(int fd, int mode, off_t offset, off_t length) {
  SIZE_CHANGE(real_fallocate(fd, mode, offset, length));
}
int posix_fallocate(int fd, off_t offset, off_t length) {
  SIZE_CHANGE(real_posix_fallocate(fd, offset, length));
}

int fchmod(int fd, mode_t mode) {
  unsigned long long ino;
  if (!tracked_fd(fd, &ino)) return real_fchmod(fd, mode);
  enter();
  const int result = real_fchmod(fd, mode);
  const int saved = errno;
  struct stat st;
  // The mode is read back with fstat, so the P line holds the permission bits the file actually
  // has.
  if (result == 0 && fstat(fd, &st) == 0) emit("P %llu %o", ino, st.st_mode & 07777);
  leave(saved);
  return result;
}

// A call on a path: runs under the lock when the path is below the root,
// then `after` records it.
#define ON_PATH(dirfd, path, call_expression, after)                        \
  char relative[3 * PATH_MAX];                                              \
  if (!ready() || !path_below_root(dirfd, path, relative, sizeof relative)) \
    return call_expression;                                                 \
  enter();                                                                  \
  const int result = call_expression;                                       \
  const int saved = errno;                                                  \
  if (result == 0) after;                                                   \
  leave(saved);                                                             \
  return result

// fstatat with no flags follows links, as truncate does, so the T line names the inode that was
// truncated.
static void record_path_size(int dirfd, const char* path) {
  struct stat st;
  if (fstatat(dirfd, path, &st, 0) == 0)
    emit("T %llu %lld", (unsigned long long)st.st_ino, (long long)st.st_size);
}

static void record_path_mode(int dirfd, const char* path, int flags) {
  struct stat st;
  if (fstatat(dirfd, path, &st, flags) == 0)
    emit("P %llu %o", (unsigned long long)st.st_ino, st.st_mode & 07777);
}

int truncate(const char* path, off_t length) {
  ON_PATH(AT_FDCWD, path, real_truncate(path, length), record_path_size(AT_FDCWD, path));
}
int truncate64(const char* path, off64_t length) {
  ON_PATH(AT_FDCWD, path, real_truncate64(path, length), record_path_size(AT_FDCWD, path));
}
int chmod(const char* path, mode_t mode) {
  ON_PATH(AT_FDCWD, path, real_chmod(path, mode), record_path_mode(AT_FDCWD, path, 0));
}
// Only AT_SYMLINK_NOFOLLOW is passed on, so the mode is read from the same object the call
// changed.
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  ON_PATH(dirfd, path, real_fchmodat(dirfd, path, mode, flags),
          record_path_mode(dirfd, path, flags & AT_SYMLINK_NOFOLLOW));
}

// ---- names ----

static void record_made(char kind, int dirfd, const char* path, const char* relative) {
  // Stats the new name after the call, so the line carries the real inode and the permission bits
  // it was actually given.
  struct stat st;
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  emit("%c %llu %o %s", kind, (unsigned long long)st.st_ino, st.st_mode & 07777, relative);
}

// relative is declared by ON_PATH and already holds the escaped path when the after-step runs.
int mkdir(const char* path, mode_t mode) {
  ON_PATH(AT_FDCWD, path, real_mkdir(path, mode), record_made('M', AT_FDCWD, path, relative));
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  ON_PATH(dirfd, path, real_mkdirat(dirfd, path, mode), record_made('M', dirfd, path, relative));
}
// Removals only need the name; the replay finds the object through its directory entry.
int rmdir(const char* path) { ON_PATH(AT_FDCWD, path, real_rmdir(path), emit("D %s", relative)); }
int unlink(const char* path) { ON_PATH(AT_FDCWD, path, real_unlink(path), emit("U %s", relative)); }
// AT_REMOVEDIR turns the unlinkat into an rmdir, so it is recorded as D.
int unlinkat(int dirfd, const char* path, int flags) {
  ON_PATH(dirfd, path, real_unlinkat(dirfd, path, flags),
          emit("%c %s", (flags & AT_REMOVEDIR) ? 'D' : 'U', relative));
}

// The target is escaped but never resolved, so a relative target stays relative, as the link
// itself stores it.
static void record_symlink(const char* target, int dirfd, const char* path, const char* relative) {
  struct stat st;
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  char escaped[3 * PATH_MAX];
  escape(target, escaped, sizeof escaped);
  emit("S %llu %s %s", (unsigned long long)st.st_ino, relative, escaped);
}

int symlink(const char* target, const char* path) {
  ON_PATH(AT_FDCWD, path, real_symlink(target, path),
          record_symlink(target, AT_FDCWD, path, relative));
}
int symlinkat(const char* target, int dirfd, const char* path) {
  ON_PATH(dirfd, path, real_symlinkat(target, dirfd, path),
          record_symlink(target, dirfd, path, relative));
}

// Two paths: recorded as `kind` when both are below the root; a move out
// of the root is an unlink, anything else the recorder cannot follow.
static int two_paths(char kind, int from_dir, const char* from, int to_dir, const char* to,
                     int (*call)(int, const char*, int, const char*, int), int flags) {
  // Both paths are resolved before the call, because once a rename has run, `from` names nothing.
  if (!ready()) return call(from_dir, from, to_dir, to, flags);
  char from_relative[3 * PATH_MAX];
  char to_relative[3 * PATH_MAX];
  const int from_inside = path_below_root(from_dir, from, from_relative, sizeof from_relative);
  const int to_inside = path_below_root(to_dir, to, to_relative, sizeof to_relative);
  // Only calls with at least one path below the root take the lock.
  if (!from_inside && !to_inside) return call(from_dir, from, to_dir, to, flags);
  enter();
  const int result = call(from_dir, from, to_dir, to, flags);
  const int saved = errno;
  if (result == 0) {
    if (from_inside && to_inside) {
      emit("%c %s %s", kind, from_relative, to_relative);
    } else if (from_inside && kind == 'R') {
      emit("U %s", from_relative);
    } else {
      emit("X %c %s", kind, to_inside ? to_relative : from_relative);
    }
  }
  leave(saved);
  return result;
}

// Gives renameat and renameat2 the single signature that two_paths calls; with no flags the plain
// renameat is used.
static int rename_call(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return flags == 0 ? real_renameat(from_dir, from, to_dir, to)
                    : real_renameat2(from_dir, from, to_dir, to, (unsigned)flags);
}
static int link_call(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return real_linkat(from_dir, from, to_dir, to, flags);
}

int rename(const char* from, const char* to) {
  return two_paths('R', AT_FDCWD, from, AT_FDCWD, to, rename_call, 0);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return two_paths('R', from_dir, from, to_dir, to, rename_call, 0);
}
// An exchange swaps two live objects, which an R line cannot express, so an X line is emitted
// first, and only when `to` is below the root. The lock is released before two_paths takes it
// again for the call itself.
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (flags & RENAME_EXCHANGE) {
    char relative[3 * PATH_MAX];
    if (ready() && path_below_root(to_dir, to, relative, sizeof relative)) {
      enter();
      emit("X renameat2-exchange %s", relative);
      leave(errno);
    }
  }
  return two_paths('R', from_dir, from, to_dir, to, rename_call, (int)flags);
}
int link(const char* from, const char* to) {
  return two_paths('L', AT_FDCWD, from, AT_FDCWD, to, link_call, 0);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return two_paths('L', from_dir, from, to_dir, to, link_call, flags);
}

// ---- flushing ----

static int flushed(int fd, int (*call)(int)) {
  unsigned long long ino;
  if (!tracked_fd(fd, &ino)) return call(fd);
  enter();
  const int result = call(fd);
  const int saved = errno;
  // F only after success. fsync and fdatasync give the same line, so the trace does not tell them
  // apart.
  if (result == 0) emit("F %llu", ino);
  leave(saved);
  return result;
}

int fsync(int fd) { return flushed(fd, real_fsync); }
int fdatasync(int fd) { return flushed(fd, real_fdatasync); }

// Recorded only when fd lies on the root's device; syncfs flushes a whole file system, so the path
// does not matter.
int syncfs(int fd) {
  if (!ready()) return real_syncfs(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != root_dev) return real_syncfs(fd);
  enter();
  const int result = real_syncfs(fd);
  const int saved = errno;
  if (result == 0) emit("Y");
  leave(saved);
  return result;
}

// sync flushes every file system, so each call while recording is on gives a Y line. sync returns
// nothing, so errno is simply restored to its value after the call.
void sync(void) {
  if (!ready()) {
    real_sync();
    return;
  }
  enter();
  real_sync();
  emit("Y");
  leave(errno);
}
