#include "updater_client/src/db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "support/broken_invariant.hpp"

namespace updater_client {

namespace {

// No symbolic link anywhere on the path: a link at the database would have
// it created or rewritten wherever the link points. (SQLite opens its
// journal beside it with O_NOFOLLOW in any case.)
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x1010006);

// The connection's message for `code`, or the code's own text without one.
DatabaseError library_error(sqlite3* handle, int code) {
  const char* message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  return DatabaseError::sqlite(code, message != nullptr ? message : "");
}

// One prepared statement, finalized when dropped.
class Statement {
 public:
  // Prepares the first statement of `sql`; `rest` receives what follows it.
  // The statement is empty when `sql` holds only white space or comments.
  static SqliteResult<Statement> prepare(sqlite3* db, std::string_view sql,
                                         std::string_view* rest = nullptr) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
      return support::fail(library_error(nullptr, SQLITE_TOOBIG));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int code =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    Statement statement(db, raw);
    if (code != SQLITE_OK) return support::fail(library_error(db, code));
    if (rest != nullptr) *rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    return statement;
  }

  Statement(Statement&& other) noexcept
      : db_(other.db_), raw_(std::exchange(other.raw_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(raw_); }

  bool empty() const { return raw_ == nullptr; }

  SqliteResult<void> bind(SqlParams params) {
    const int expected = raw_ != nullptr ? sqlite3_bind_parameter_count(raw_) : 0;
    if (static_cast<std::size_t>(expected) != params.size()) {
      return support::fail(DatabaseError::parameter_count(expected, params.size()));
    }
    int index = 1;
    for (const std::string_view param : params) {
      // The texts outlive the statement, so SQLite need not copy them.
      const int code = sqlite3_bind_text64(raw_, index++, param.data(), param.size(), SQLITE_STATIC,
                                           SQLITE_UTF8);
      if (code != SQLITE_OK) return support::fail(library_error(db_, code));
    }
    return {};
  }

  // True when a row is ready, false when the statement has run to its end.
  SqliteResult<bool> step() {
    if (raw_ == nullptr) return false;
    const int code = sqlite3_step(raw_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return support::fail(library_error(db_, code));
  }

  int column_type() const { return sqlite3_column_type(raw_, 0); }
  // Valid until the statement steps again or is finalized.
  SqliteResult<std::string_view> column_view() const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw_, 0));
    if (text == nullptr) return support::fail(library_error(nullptr, SQLITE_NOMEM));
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw_, 0)));
  }
  std::int64_t column_integer() const { return sqlite3_column_int64(raw_, 0); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* raw) : db_(db), raw_(raw) {}

  sqlite3* db_;
  sqlite3_stmt* raw_;
};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// Prepares one statement with its parameters bound and takes its first step.
// Gives the statement, or the failure; `row` tells whether a row is ready.
SqliteResult<Statement> start(sqlite3* db, std::string_view sql, SqlParams params, bool& row) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return statement;
  if (auto bound = statement->bind(params); !bound) return support::fail(bound.error());
  auto stepped = statement->step();
  if (!stepped) return support::fail(stepped.error());
  row = *stepped;
  return statement;
}

}  // namespace

SqliteResult<Connection> Connection::open(const std::filesystem::path& path) {
  if (sqlite3_threadsafe() == 0) {
    return support::fail(
        DatabaseError::sqlite(SQLITE_MISUSE, "the SQLite library is not built thread-safe"));
  }
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  Connection connection(raw);  // closed on every failure below
  if (code != SQLITE_OK) return support::fail(library_error(raw, code));
  if (const int set = sqlite3_extended_result_codes(raw, 1); set != SQLITE_OK) {
    return support::fail(library_error(raw, set));
  }
  if (const int set = sqlite3_busy_timeout(raw, 0); set != SQLITE_OK) {
    return support::fail(library_error(raw, set));
  }
  return connection;
}

Connection::Connection(sqlite3* handle) : handle_(handle) {
  static std::atomic<std::uint64_t> opened{0};
  serial_ = ++opened;
}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      serial_(other.serial_),
      statements_run_(other.statements_run_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    serial_ = other.serial_;
    statements_run_ = other.statements_run_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (handle_ == nullptr) return;
  // Every statement is finalized within the call that made it, so closing
  // cannot find one still open; a connection left open would keep its lock.
  if (sqlite3_close(std::exchange(handle_, nullptr)) != SQLITE_OK) {
    support::broken_invariant("closing the state database failed");
  }
}

SqliteResult<void> Connection::run(std::string_view sql) {
  ++statements_run_;
  return run_statements(sql);
}

SqliteResult<void> Connection::run_keeping_rows(std::string_view sql) {
  auto ran = run_statements(sql);
  if (!ran) ++statements_run_;
  return ran;
}

SqliteResult<void> Connection::run_statements(std::string_view sql) {
  while (!sql.empty()) {
    auto statement = Statement::prepare(handle_, sql, &sql);
    if (!statement) return support::fail(statement.error());
    if (statement->empty()) break;  // only white space or comments were left
    for (;;) {
      auto row = statement->step();
      if (!row) return support::fail(row.error());
      if (!*row) break;
    }
  }
  return {};
}

SqliteResult<std::int64_t> Connection::execute(std::string_view sql, SqlParams params) {
  ++statements_run_;
  bool row = false;
  auto statement = start(handle_, sql, params, row);
  if (!statement) return support::fail(statement.error());
  if (row) return support::fail(DatabaseError::returned_rows());
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

SqliteResult<std::optional<std::string>> Connection::query_text(std::string_view sql,
                                                                SqlParams params) {
  std::optional<std::string> out;
  auto row = visit_text(sql, params, [&](std::string_view text) { out.emplace(text); });
  if (!row) return support::fail(std::move(row.error()));
  return out;
}

SqliteResult<bool> Connection::visit_text(std::string_view sql, SqlParams params,
                                          const std::function<void(std::string_view)>& visit) {
  bool row = false;
  auto statement = start(handle_, sql, params, row);
  if (!statement) return support::fail(statement.error());
  if (!row) return false;
  if (const int type = statement->column_type(); type != SQLITE_TEXT) {
    return support::fail(
        DatabaseError::invalid_column(fmt::format("column 0 holds {}, not text", type_name(type))));
  }
  auto text = statement->column_view();
  if (!text) return support::fail(std::move(text.error()));
  visit(*text);
  return true;
}

SqliteResult<std::int64_t> Connection::query_integer(std::string_view sql, SqlParams params) {
  bool row = false;
  auto statement = start(handle_, sql, params, row);
  if (!statement) return support::fail(statement.error());
  if (!row) return support::fail(DatabaseError::invalid_column("query returned no rows"));
  if (const int type = statement->column_type(); type != SQLITE_INTEGER) {
    return support::fail(DatabaseError::invalid_column(
        fmt::format("column 0 holds {}, not an integer", type_name(type))));
  }
  return statement->column_integer();
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(handle_) != 0; }

}  // namespace updater_client
