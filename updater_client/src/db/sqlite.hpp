#pragma once

// A thin owner of one SQLite connection. Every statement is prepared anew,
// run and finalized within one call; parameters are bound as text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/db/error.hpp"

struct sqlite3;

namespace updater_client {

template <class T>
using SqliteResult = support::Result<T, DatabaseError>;

using SqlParams = std::initializer_list<std::string_view>;

class Connection {
 public:
  // Read-write, create, serialized threading mode, no symbolic link on the
  // path (flags 0x1010006), default VFS; extended result codes on and a busy
  // timeout of 0, so SQLite never waits for a lock itself.
  static SqliteResult<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` to its end; rows they give are ignored.
  SqliteResult<void> run(std::string_view sql);
  // The same for statements that change no stored row when they succeed
  // (BEGIN, COMMIT): only a failed one counts in statements_run, since a
  // failed COMMIT may have rolled the transaction back.
  SqliteResult<void> run_keeping_rows(std::string_view sql);
  // Runs one statement for its effect: it must take exactly the given
  // parameters and return no rows. Gives the number of rows it changed.
  SqliteResult<std::int64_t> execute(std::string_view sql, SqlParams params = {});
  // Column 0 of the first row as text; absent when there is no row.
  SqliteResult<std::optional<std::string>> query_text(std::string_view sql, SqlParams params = {});
  // Calls `visit` with column 0 of the first row as text, in SQLite's own
  // buffer (valid only during the call); false when there is no row.
  SqliteResult<bool> visit_text(std::string_view sql, SqlParams params,
                                const std::function<void(std::string_view)>& visit);
  // Column 0 of the first row as an integer; no row is an error.
  SqliteResult<std::int64_t> query_integer(std::string_view sql, SqlParams params = {});

  // Whether no transaction is open. After some I/O and disk-full errors
  // SQLite ends the open transaction by itself; this tells.
  bool autocommit() const;

  // Tells this connection from every other of the process, closed ones too.
  std::uint64_t serial() const { return serial_; }
  // Counts the statements run through `run` and `execute`, whatever their
  // outcome, and the failed ones of `run_keeping_rows`: while it stays the
  // same, nothing this connection did can have changed a stored row.
  std::uint64_t statements_run() const { return statements_run_; }

 private:
  explicit Connection(sqlite3* handle);
  void close();
  SqliteResult<void> run_statements(std::string_view sql);

  sqlite3* handle_ = nullptr;
  std::uint64_t serial_ = 0;
  std::uint64_t statements_run_ = 0;
};

}  // namespace updater_client
