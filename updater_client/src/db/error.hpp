#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace updater_client {

// A failure of the state database: an error of the SQLite library with its
// extended result code and message, or a misuse of a statement that the
// binding layer refuses.
class DatabaseError {
 public:
  enum class Kind {
    Sqlite,          // the library's result code and message
    ParameterCount,  // a statement given more or fewer parameters than it takes
    ReturnedRows,    // a statement run for its effect returned rows
    InvalidColumn,   // a column that does not hold what its reader expects
  };

  static DatabaseError sqlite(int code, std::string message);
  static DatabaseError parameter_count(std::size_t expected, std::size_t given);
  static DatabaseError returned_rows();
  static DatabaseError invalid_column(std::string message);

  Kind kind() const { return kind_; }
  // The extended result code of a library error, else 0.
  int code() const { return code_; }
  // A library error whose primary result code is SQLITE_BUSY.
  bool is_busy() const;

  // "no such table: key_values (sqlite error 1)"
  std::string display() const;
  // Sqlite { code: 1, message: "no such table: key_values" }
  std::string debug() const;

  bool operator==(const DatabaseError&) const = default;

 private:
  DatabaseError(Kind kind, int code, std::string message) noexcept
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_ = 0;
  std::size_t expected_ = 0;
  std::size_t given_ = 0;
  std::string message_;
};

}  // namespace updater_client
