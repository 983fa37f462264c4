#pragma once

// The state database "installer.db": one connection per engine operation,
// opened exclusively so that operations on the file run one after another
// across tasks and processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backoff-utils/src/async_backoff.hpp"
#include "support/asio.hpp"
#include "support/error_chain.hpp"
#include "support/result.hpp"
#include "updater_client/src/db/sqlite.hpp"

namespace updater_client {

// Database failures travel as error chains (support::ChainResult) holding a
// DatabaseError, or the JSON error of a value that cannot be read or written.

// The connection's mutex, held for the guard's life, so that one writer can
// run several statements under one lock. Never keep a guard across a
// co_await, nor while a Transaction of the same connection begins, commits
// or ends.
class ConnectionGuard {
 public:
  Connection& connection() const { return *connection_; }

 private:
  friend class Database;
  ConnectionGuard(std::mutex& mutex, Connection& connection)
      : lock_(mutex), connection_(&connection) {}

  std::unique_lock<std::mutex> lock_;
  Connection* connection_;
};

// The handle of one open connection. Copies share the connection, which is
// closed when the last of them is dropped.
class Database {
 public:
  Database(std::string label, Connection connection, bool exclusive);

  // The name of the operation that opened the connection.
  const std::string& label() const { return label_; }
  bool exclusive() const { return exclusive_; }

  ConnectionGuard lock() const { return ConnectionGuard(shared_->mutex, shared_->connection); }

 private:
  struct Shared {
    explicit Shared(Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    Connection connection;
  };

  std::string label_;
  std::shared_ptr<Shared> shared_;
  bool exclusive_;
};

// How open_database waits while another connection holds the database.
struct LockBackoff {
  backoff_utils::BackoffSettings settings;
  // Uniform in [0, 1); empty means backoff_utils::default_random_source().
  backoff_utils::RandomSource random;
  // Each wait lasts its delay times this; tests shrink the waits with it.
  double time_scale = 1.0;
  // Called with each delay drawn (before scaling), just before its wait.
  std::function<void(std::chrono::nanoseconds)> on_wait;
};

// Opens the database at `path` (created when missing) under `label`. With
// `exclusive` the connection takes SQLite's exclusive lock and keeps it until
// it is closed, and the install id is created when missing. While another
// connection holds the lock the opener waits on the runtime's timer, with
// jittered exponential backoff, and tries again without limit; it holds no
// connection while it waits. Creates the key-value table in a database that
// has no table at all.
asio::awaitable<support::ChainResult<Database>> open_database(std::filesystem::path path,
                                                              std::string label, bool exclusive,
                                                              LockBackoff backoff = {});

}  // namespace updater_client
