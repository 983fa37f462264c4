#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace support {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// The kind's name as its diagnostic form shows it ("NotFound").
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind's plain description ("entity not found").
std::string_view io_error_kind_description(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int code);

// An I/O error keeps its kind and its text. It has one of four shapes, each
// with its own diagnostic form:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Custom { kind: InvalidData, error: "text" }
//   Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }
//   Kind(NotFound)
class IoError {
 public:
  static IoError from_os(int code);
  // The calling thread's errno.
  static IoError last_os_error();
  static IoError custom(IoErrorKind kind, std::string text);
  static IoError fixed(IoErrorKind kind, std::string_view message);
  static IoError bare(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const;
  // The text users see: "No such file or directory (os error 2)", the custom
  // or fixed text, or the kind's description.
  std::string display() const;
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  enum class Shape { Os, Custom, Fixed, Bare };
  IoError(Shape shape, IoErrorKind kind, int code, std::string text)
      : shape_(shape), kind_(kind), code_(code), text_(std::move(text)) {}

  Shape shape_;
  IoErrorKind kind_;
  int code_;
  std::string text_;
};

}  // namespace support
