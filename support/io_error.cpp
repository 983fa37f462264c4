/*
 * Gives each IoErrorKind a name and a description, maps POSIX errno values to kinds, and builds
 * and formats IoError values in their four shapes. The name and description accessors both read
 * one switch table. Errors from the OS keep the raw errno code and the message from strerror_r.
 * Only that shape reports a raw code; the others store code 0. display produces the text users
 * see, and debug a struct-like form with the text quoted by debug_str.
 */
#include "support/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "support/debug_text.hpp"

namespace support {

namespace {

// Both fields view string literals, which have static storage, so the views returned by the
// accessors below stay valid after the call.
struct KindInfo {
  std::string_view name;
  std::string_view description;
};

// Each enumerator has a case. The return after the switch is reached only for a value outside the
// enumerators, such as one cast from an int, and it borrows the text of Other.
KindInfo info(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return {"NotFound", "entity not found"};
    case IoErrorKind::PermissionDenied:
      return {"PermissionDenied", "permission denied"};
    case IoErrorKind::ConnectionRefused:
      return {"ConnectionRefused", "connection refused"};
    case IoErrorKind::ConnectionReset:
      return {"ConnectionReset", "connection reset"};
    case IoErrorKind::HostUnreachable:
      return {"HostUnreachable", "host unreachable"};
    case IoErrorKind::NetworkUnreachable:
      return {"NetworkUnreachable", "network unreachable"};
    case IoErrorKind::ConnectionAborted:
      return {"ConnectionAborted", "connection aborted"};
    case IoErrorKind::NotConnected:
      return {"NotConnected", "not connected"};
    case IoErrorKind::AddrInUse:
      return {"AddrInUse", "address in use"};
    case IoErrorKind::AddrNotAvailable:
      return {"AddrNotAvailable", "address not available"};
    case IoErrorKind::NetworkDown:
      return {"NetworkDown", "network down"};
    case IoErrorKind::BrokenPipe:
      return {"BrokenPipe", "broken pipe"};
    case IoErrorKind::AlreadyExists:
      return {"AlreadyExists", "entity already exists"};
    case IoErrorKind::WouldBlock:
      return {"WouldBlock", "operation would block"};
    case IoErrorKind::NotADirectory:
      return {"NotADirectory", "not a directory"};
    case IoErrorKind::IsADirectory:
      return {"IsADirectory", "is a directory"};
    case IoErrorKind::DirectoryNotEmpty:
      return {"DirectoryNotEmpty", "directory not empty"};
    case IoErrorKind::ReadOnlyFilesystem:
      return {"ReadOnlyFilesystem", "read-only filesystem or storage medium"};
    case IoErrorKind::FilesystemLoop:
      return {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"};
    case IoErrorKind::StaleNetworkFileHandle:
      return {"StaleNetworkFileHandle", "stale network file handle"};
    case IoErrorKind::InvalidInput:
      return {"InvalidInput", "invalid input parameter"};
    case IoErrorKind::InvalidData:
      return {"InvalidData", "invalid data"};
    case IoErrorKind::TimedOut:
      return {"TimedOut", "timed out"};
    case IoErrorKind::WriteZero:
      return {"WriteZero", "write zero"};
    case IoErrorKind::StorageFull:
      return {"StorageFull", "no storage space"};
    case IoErrorKind::NotSeekable:
      return {"NotSeekable", "seek on unseekable file"};
    case IoErrorKind::FilesystemQuotaExceeded:
      return {"FilesystemQuotaExceeded", "filesystem quota exceeded"};
    case IoErrorKind::FileTooLarge:
      return {"FileTooLarge", "file too large"};
    case IoErrorKind::ResourceBusy:
      return {"ResourceBusy", "resource busy"};
    case IoErrorKind::ExecutableFileBusy:
      return {"ExecutableFileBusy", "executable file busy"};
    case IoErrorKind::Deadlock:
      return {"Deadlock", "deadlock"};
    case IoErrorKind::CrossesDevices:
      return {"CrossesDevices", "cross-device link or rename"};
    case IoErrorKind::TooManyLinks:
      return {"TooManyLinks", "too many links"};
    case IoErrorKind::InvalidFilename:
      return {"InvalidFilename", "invalid filename"};
    case IoErrorKind::ArgumentListTooLong:
      return {"ArgumentListTooLong", "argument list too long"};
    case IoErrorKind::Interrupted:
      return {"Interrupted", "operation interrupted"};
    case IoErrorKind::Unsupported:
      return {"Unsupported", "unsupported"};
    case IoErrorKind::UnexpectedEof:
      return {"UnexpectedEof", "unexpected end of file"};
    case IoErrorKind::OutOfMemory:
      return {"OutOfMemory", "out of memory"};
    case IoErrorKind::Other:
      return {"Other", "other error"};
    case IoErrorKind::Uncategorized:
      return {"Uncategorized", "uncategorized error"};
  }
  return {"Other", "other error"};
}

std::string os_message(int code) {
  // The message may point into this buffer, which dies with the frame, so it must be copied into
  // the returned std::string before the function returns.
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return message;
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) { return info(kind).name; }
std::string_view io_error_kind_description(IoErrorKind kind) { return info(kind).description; }

// Codes not listed here become Uncategorized, never Other. EACCES and EPERM both map to
// PermissionDenied, so the kind alone cannot tell them apart; raw_os_error still can.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Uncategorized;
  }
}

// The kind comes from the errno table and the text from strerror_r. The raw code is kept for
// display, debug and raw_os_error.
IoError IoError::from_os(int code) {
  return IoError(Shape::Os, io_error_kind_from_errno(code), code, os_message(code));
}

// errno is read at this call, so it must come before any other call that could overwrite it.
IoError IoError::last_os_error() { return from_os(errno); }

// Custom and fixed errors store the same fields and display the same way. Only the shape differs,
// and it picks the debug form: "Custom { ... error: ... }" versus "Error { ... message: ... }".
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(Shape::Custom, kind, 0, std::move(text));
}

IoError IoError::fixed(IoErrorKind kind, std::string_view message) {
  return IoError(Shape::Fixed, kind, 0, std::string(message));
}

// The stored text is empty; display falls back to the kind's description and debug prints only the
// kind name.
IoError IoError::bare(IoErrorKind kind) { return IoError(Shape::Bare, kind, 0, {}); }

// The stored 0 of the other shapes is not reported as a code.
std::optional<int> IoError::raw_os_error() const {
  if (shape_ == Shape::Os) return code_;
  return std::nullopt;
}

std::string IoError::display() const {
  switch (shape_) {
    case Shape::Os:
      // The message is followed by the raw number, in the form the header shows.
      return fmt::format("{} (os error {})", text_, code_);
    case Shape::Custom:
    case Shape::Fixed:
      return text_;
    case Shape::Bare:
      return std::string(io_error_kind_description(kind_));
  }
  // Reached only when shape_ holds a value outside the four enumerators.
  return text_;
}

std::string IoError::debug() const {
  const auto kind = io_error_kind_name(kind_);
  switch (shape_) {
    case Shape::Os:
      // Braces are doubled because fmt reads single braces as replacement fields. debug_str quotes
      // and escapes the text.
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, kind, debug_str(text_));
    case Shape::Custom:
      return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_str(text_));
    case Shape::Fixed:
      return fmt::format("Error {{ kind: {}, message: {} }}", kind, debug_str(text_));
    case Shape::Bare:
      return fmt::format("Kind({})", kind);
  }
  // Reached only when shape_ holds a value outside the four enumerators; the debug text is then
  // empty.
  return {};
}

}  // namespace support
