#include "updater_client/src/db/database.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "support/json.hpp"
#include "support/os/uuid.hpp"
#include "updater_client/src/db/key_values.hpp"

namespace updater_client {

namespace {

constexpr std::string_view kSchema =
    "\n"
    "                    CREATE TABLE key_values (\n"
    "                        key TEXT NOT NULL PRIMARY KEY,\n"
    "                        value TEXT NOT NULL\n"
    "                    );";

support::ErrorChain chain(DatabaseError error) {
  return support::ErrorChain::from(std::move(error));
}

// A random version 4 UUID in its hyphenated lower-case form, as a JSON string.
std::string new_install_id_json() {
  std::string json;
  support::json::Writer(json).string(support::os::random_uuid());
  return json;
}

// Opens a connection and takes the lock probe's exclusive transaction, which
// an exclusive connection keeps locked after its commit. Absent when another
// connection holds the database: the attempt's connection is then closed
// already, so the caller holds no lock while it waits.
SqliteResult<std::optional<Connection>> open_locked(const std::filesystem::path& path,
                                                    bool exclusive) {
  auto connection = Connection::open(path);
  if (!connection) return support::fail(std::move(connection.error()));
  if (exclusive) {
    if (auto set = connection->run("PRAGMA locking_mode = EXCLUSIVE;"); !set) {
      return support::fail(std::move(set.error()));
    }
  }
  if (auto probe = connection->run("BEGIN EXCLUSIVE TRANSACTION;"); !probe) {
    if (probe.error().is_busy()) return std::optional<Connection>();
    return support::fail(std::move(probe.error()));
  }
  if (auto commit = connection->run("COMMIT;"); !commit) {
    return support::fail(std::move(commit.error()));
  }
  return std::optional<Connection>(std::move(*connection));
}

support::ChainResult<void> prepare(const ConnectionGuard& guard, bool exclusive) {
  Connection& connection = guard.connection();
  if (auto set = connection.run("PRAGMA synchronous = EXTRA;"); !set) {
    return support::fail(chain(std::move(set.error())));
  }
  // Only an empty database gets the table; any other is used as it is.
  auto tables = connection.query_integer("SELECT count(*) FROM sqlite_master WHERE type='table'");
  if (!tables) return support::fail(chain(std::move(tables.error())));
  if (*tables < std::numeric_limits<std::int32_t>::min() ||
      *tables > std::numeric_limits<std::int32_t>::max()) {
    return support::fail(chain(DatabaseError::invalid_column("table count out of range")));
  }
  if (*tables == 0) {
    if (auto created = connection.execute(kSchema); !created) {
      return support::fail(chain(std::move(created.error())));
    }
  }
  if (!exclusive) return {};
  auto install_id = get_install_id(guard);
  if (!install_id) return support::fail(std::move(install_id.error()));
  if (*install_id) return {};
  return put_value(guard, kInstallIdKey, new_install_id_json());
}

}  // namespace

Database::Database(std::string label, Connection connection, bool exclusive)
    : label_(std::move(label)),
      shared_(std::make_shared<Shared>(std::move(connection))),
      exclusive_(exclusive) {}

asio::awaitable<support::ChainResult<Database>> open_database(std::filesystem::path path,
                                                              std::string label, bool exclusive,
                                                              LockBackoff lock_backoff) {
  backoff_utils::ExponentialBackoff backoff(
      lock_backoff.settings,
      lock_backoff.random ? lock_backoff.random : backoff_utils::default_random_source());
  for (;;) {
    auto connection = open_locked(path, exclusive);
    if (!connection) co_return support::fail(chain(std::move(connection.error())));
    if (*connection) {
      Database database(std::move(label), std::move(**connection), exclusive);
      if (auto prepared = prepare(database.lock(), exclusive); !prepared) {
        co_return support::fail(std::move(prepared.error()));
      }
      co_return std::move(database);
    }
    const auto delay = backoff.next_delay();
    if (lock_backoff.on_wait) lock_backoff.on_wait(delay);
    if (const auto error = co_await backoff_utils::async_sleep(delay, lock_backoff.time_scale)) {
      co_return support::fail(
          support::ErrorChain::msg("waiting for the state database failed: " + error.message()));
    }
  }
}

}  // namespace updater_client
