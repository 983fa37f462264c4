/*
 * Tests opening the installer database. The first exclusive open creates the file, the key_values
 * table and an install id, and a later open finds the same id. A shared open writes no install id
 * and leaves the file open to a second opener. A file with some other schema is refused by an
 * exclusive open but opened by a shared one. Files that cannot be opened report the SQLite code. A
 * failed lock probe that is not "busy" is returned at once, and copies of a Database share one
 * connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "updater_client/src/db/database.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/tests/db_test_support.hpp"

namespace updater_client {
namespace {

using testing::open_unheld;
using testing::ScratchDir;

// A failing query returns "error: …" and an empty result returns "no row", so both show up in the
// compared text instead of stopping the test.
std::string query(const Database& database, std::string_view sql) {
  auto text = database.lock().connection().query_text(sql);
  if (!text) return "error: " + text.error().display();
  return text->value_or("no row");
}

// A version 4 UUID in hyphenated lower-case form.
bool is_v4_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 is the version digit and index 19 the variant digit, which must be 8, 9, a or b.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::int64_t count(const Database& database, std::string_view sql) {
  auto number = database.lock().connection().query_integer(sql);
  EXPECT_TRUE(number) << number.error().display();
  // -1 stands for a failed query, after EXPECT_TRUE has already recorded the failure.
  return number.value_or(-1);
}

TEST(OpenDatabase, FirstOpenCreatesTheFileTableAndInstallId) {
  ScratchDir dir;
  std::optional<std::string> id;
  {
    // true asks for exclusive locking; the label is kept on the Database.
    auto database = open_unheld(dir.database(), true, "update_to_latest");
    ASSERT_TRUE(database) << database.error().debug();
    EXPECT_TRUE(std::filesystem::exists(dir.database()));
    EXPECT_EQ(database->label(), "update_to_latest");
    EXPECT_TRUE(database->exclusive());

    // SQLite keeps the statement from CREATE up to its closing parenthesis.
    EXPECT_EQ(query(*database, "SELECT sql FROM sqlite_master WHERE name='key_values'"),
              "CREATE TABLE key_values (\n"
              "                        key TEXT NOT NULL PRIMARY KEY,\n"
              "                        value TEXT NOT NULL\n"
              "                    )");
    EXPECT_EQ(count(*database, "SELECT count(*) FROM sqlite_master WHERE type='table'"), 1);
    EXPECT_EQ(count(*database, "PRAGMA synchronous"), 3);  // EXTRA
    EXPECT_EQ(query(*database, "PRAGMA locking_mode"), "exclusive");

    const std::string stored =
        query(*database, "SELECT value FROM key_values WHERE key='install_id'");
    // The install id is stored as a JSON string: 36 UUID characters plus two quotes make 38.
    ASSERT_EQ(stored.size(), 38u) << stored;
    EXPECT_EQ(stored.front(), '"');
    EXPECT_EQ(stored.back(), '"');
    EXPECT_TRUE(is_v4_uuid(stored.substr(1, 36))) << stored;
    auto read = get_install_id(database->lock());
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(*read, stored.substr(1, 36));
    id = *read;
  }
  // The first Database has gone out of scope, so its exclusive lock is released; the id read here
  // must match the one made before, not a new one.
  auto again = open_unheld(dir.database());
  ASSERT_TRUE(again) << again.error().debug();
  auto same = get_install_id(again->lock());
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, id);
}

TEST(OpenDatabase, SharedOpenMakesNoInstallIdAndLetsOthersIn) {
  ScratchDir dir;
  // false opens with shared locking.
  auto first = open_unheld(dir.database(), false);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_FALSE(first->exclusive());
  // Without exclusive locking the probe's lock ends with its commit.
  auto second = open_unheld(dir.database(), false);
  ASSERT_TRUE(second) << second.error().debug();
  // The table is there but holds no rows: no install id was written.
  EXPECT_EQ(count(*second, "SELECT count(*) FROM key_values"), 0);
  auto id = get_install_id(second->lock());
  ASSERT_TRUE(id);
  // A missing id is a successful read of an empty optional, not an error.
  EXPECT_FALSE(id->has_value());
}

TEST(OpenDatabase, LeavesAnUnrelatedSchemaAlone) {
  ScratchDir dir;
  {
    // A raw Connection makes a valid database file that has no key_values table.
    auto plain = Connection::open(dir.database());
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->run("CREATE TABLE other (x TEXT);"));
  }
  auto exclusive = open_unheld(dir.database());
  ASSERT_FALSE(exclusive);
  ASSERT_NE(exclusive.error().get<DatabaseError>(), nullptr) << exclusive.error().debug();
  // The exclusive open fails on the missing table with SQLite error 1.
  EXPECT_EQ(exclusive.error().display(), "no such table: key_values (sqlite error 1)");

  auto shared = open_unheld(dir.database(), false);
  ASSERT_TRUE(shared) << shared.error().debug();
  EXPECT_EQ(count(*shared, "SELECT count(*) FROM sqlite_master WHERE name='key_values'"), 0);
  // The shared open succeeds, but reads and writes of key_values fail.
  EXPECT_FALSE(get_value(shared->lock(), "install_id"));
  EXPECT_FALSE(put_value(shared->lock(), "install_id", "\"x\""));
}

TEST(OpenDatabase, FilesThatCannotBeOpenedGiveTheLibraryError) {
  ScratchDir dir;
  const auto not_a_database = dir.path() / "garbage.db";
  // 4096 bytes of 'x' lack the SQLite header, so opening gives SQLITE_NOTADB.
  std::ofstream(not_a_database) << std::string(4096, 'x');
  // The missing parent directory cannot be created by SQLite, so that case gives SQLITE_CANTOPEN.
  const struct {
    std::filesystem::path path;
    int code;
  } cases[] = {
      {dir.path() / "missing" / "installer.db", SQLITE_CANTOPEN},
      {not_a_database, SQLITE_NOTADB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto database = open_unheld(c.path);
    ASSERT_FALSE(database);
    const auto* error = database.error().get<DatabaseError>();
    ASSERT_NE(error, nullptr) << database.error().debug();
    // Masking with 0xff drops the extended-code bits, leaving the primary result code to compare.
    EXPECT_EQ(error->code() & 0xff, c.code) << error->debug();
  }
}

// Only a busy database is waited for: a lock probe that fails otherwise is
// the opener's error at once. Should the opener wait instead, the file is
// made a sound (empty) one, so the open would then succeed.
TEST(OpenDatabase, ALockProbeFailingOtherwiseThanBusyIsReturnedAtOnce) {
  ScratchDir dir;
  const auto path = dir.path() / "installer.db";
  std::ofstream(path) << std::string(4096, 'x');
  std::size_t waits = 0;
  LockBackoff backoff;
  backoff.time_scale = testing::kFastWaits;
  backoff.on_wait = [&](std::chrono::nanoseconds) {
    // Counting waits shows whether the opener backed off at all; the test expects zero.
    ++waits;
    std::filesystem::remove(path);
  };

  auto database = testing::run_to_end(open_database(path, "repair", true, std::move(backoff)));

  ASSERT_FALSE(database);
  const auto* error = database.error().get<DatabaseError>();
  ASSERT_NE(error, nullptr) << database.error().debug();
  EXPECT_EQ(error->code() & 0xff, SQLITE_NOTADB);
  EXPECT_EQ(waits, 0u);
}

TEST(OpenDatabase, CopiesShareTheConnectionUntilTheLastIsDropped) {
  ScratchDir dir;
  {
    std::optional<Database> copy;
    {
      auto opened = open_unheld(dir.database());
      ASSERT_TRUE(opened);
      // The copy outlives the Database it was taken from, keeping the shared connection open.
      copy = *opened;
    }
    // Writing through the copy after the original is gone shows the connection is still usable.
    EXPECT_TRUE(put_value(copy->lock(), "k", "1"));
  }
  // The lock went with the connection: the next opener need not wait.
  auto next = open_unheld(dir.database());
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(query(*next, "SELECT value FROM key_values WHERE key='k'"), "1");
}

}  // namespace
}  // namespace updater_client
