/*
 * Tests the key_values store on an opened database. A put under an existing key replaces its
 * value. Keys and values are bound as parameters. Deleting removes only the named key, and a
 * missing key is no error. Manifest keys are built from a host key. Reading the install id parses
 * the stored text as a whole JSON string. A blob value is refused, vacuum fails inside a
 * transaction, and execute checks its parameter count and refuses statements that return rows.
 */
#include <gtest/gtest.h>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/db/transaction.hpp"
#include "updater_client/tests/db_fixture.hpp"

namespace updater_client {
namespace {

// Used as a plain key and as the suffix of the latest and known_good manifest keys.
constexpr std::string_view kHostKey = "host/app/stavik/linux/x64";

class KeyValues : public testing::OpenedDatabase {
 protected:
  // Counts every row in the table, or gives -1 when the query fails.
  std::int64_t rows() {
    auto count = database_->lock().connection().query_integer("SELECT count(*) FROM key_values");
    EXPECT_TRUE(count);
    return count.value_or(-1);
  }
};

TEST_F(KeyValues, StoringUnderAnExistingKeyReplacesTheValue) {
  const auto before = rows();  // the install id
  ASSERT_TRUE(put_value(database_->lock(), kHostKey, "[]"));
  ASSERT_TRUE(put_value(database_->lock(), kHostKey, "[{\"a\":1}]"));
  EXPECT_EQ(value(kHostKey), "[{\"a\":1}]");
  // Two puts under the same key add only one row.
  EXPECT_EQ(rows(), before + 1);
  EXPECT_EQ(value("absent"), std::nullopt);
}

TEST_F(KeyValues, KeysAndValuesAreBoundNotSpliced) {
  // If this key were spliced into SQL it would drop the table; the install id still being there
  // afterwards shows it was bound.
  const std::string key = "x'); DROP TABLE key_values; --";
  ASSERT_TRUE(put_value(database_->lock(), key, "\"it's\""));
  EXPECT_EQ(value(key), "\"it's\"");
  ASSERT_TRUE(delete_value(database_->lock(), key));
  EXPECT_EQ(value(key), std::nullopt);
  EXPECT_TRUE(value(kInstallIdKey).has_value());
}

TEST_F(KeyValues, DeletingRemovesOnlyItsKeyAndAMissingKeyIsNoError) {
  const std::string latest = latest_manifest_key(kHostKey);
  const std::string known_good = known_good_manifest_key(kHostKey);
  // Manifest keys are the host key with a "latest/" or "known_good/" prefix.
  EXPECT_EQ(latest, "latest/host/app/stavik/linux/x64");
  EXPECT_EQ(known_good, "known_good/host/app/stavik/linux/x64");

  // No manifest stored yet.
  EXPECT_TRUE(delete_latest_manifest(database_->lock(), kHostKey));

  {
    // One writer, several statements, one lock.
    const ConnectionGuard guard = database_->lock();
    ASSERT_TRUE(put_value(guard, kHostKey, "[]"));
    ASSERT_TRUE(put_value(guard, latest, "{}"));
    ASSERT_TRUE(put_value(guard, known_good, "{}"));
    // Only the latest manifest key is removed; the host key and the known_good key keep their
    // values.
    ASSERT_TRUE(delete_latest_manifest(guard, kHostKey));
  }
  EXPECT_EQ(value(latest), std::nullopt);
  EXPECT_EQ(value(kHostKey), "[]");
  EXPECT_EQ(value(known_good), "{}");

  ASSERT_TRUE(delete_value(database_->lock(), kHostKey));
  EXPECT_EQ(value(kHostKey), std::nullopt);
  // Deleting a key that is already gone still succeeds.
  EXPECT_TRUE(delete_value(database_->lock(), kHostKey));
}

// The stored text must be exactly one JSON string; whitespace around it is accepted, while bare
// words, numbers and trailing characters fail with the parser's message.
TEST_F(KeyValues, AValueItsReaderCannotReadWholeIsAnError) {
  const struct {
    const char* stored;
    const char* message;  // empty: read fine
  } cases[] = {
      {"\"2b1c\"", ""},
      {" \"2b1c\" \n", ""},
      {"2b1c", "invalid type: integer `2`, expected a string at line 1 column 1"},
      {"b2c1", "expected value at line 1 column 1"},
      {"\"2b1c\" x", "trailing characters at line 1 column 8"},
      {"7", "invalid type: integer `7`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(put_value(database_->lock(), kInstallIdKey, c.stored));
    auto id = get_install_id(database_->lock());
    // An empty message marks a case where the read should succeed.
    if (*c.message == '\0') {
      ASSERT_TRUE(id) << id.error().debug();
      EXPECT_EQ(*id, "2b1c");
    } else {
      ASSERT_FALSE(id);
      EXPECT_NE(id.error().get<support::json::Error>(), nullptr);
      EXPECT_EQ(id.error().display(), c.message);
    }
    // A failed read leaves the stored text as it was.
    EXPECT_EQ(value(kInstallIdKey), c.stored);
  }
}

TEST_F(KeyValues, AValueThatIsNotTextIsAnError) {
  ASSERT_TRUE(database_->lock().connection().execute(
      "INSERT INTO key_values (key, value) VALUES('n', x'01')"));
  auto text = get_value(database_->lock(), "n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "column 0 holds blob, not text");
}

TEST_F(KeyValues, VacuumRunsOutsideATransactionOnly) {
  EXPECT_TRUE(vacuum(database_->lock()));
  auto transaction = begin_transaction(*database_);
  ASSERT_TRUE(transaction);
  // While the transaction is open, a vacuum through a new lock is refused by SQLite.
  auto inside = vacuum(database_->lock());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().display(), "cannot VACUUM from within a transaction (sqlite error 1)");
}

// Checks both forms of the error: the display text and the debug text.
void expect_refused(const SqliteResult<std::int64_t>& done, std::string_view display,
                    std::string_view debug) {
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), display);
  EXPECT_EQ(done.error().debug(), debug);
}

TEST_F(KeyValues, StatementsTakeExactlyTheirParametersAndRunForEffectWithoutRows) {
  const ConnectionGuard guard = database_->lock();
  Connection& connection = guard.connection();
  constexpr std::string_view kDelete = "DELETE FROM key_values WHERE key=?1";
  // ?1 declares one parameter, so giving none or two is refused before the statement runs.
  expect_refused(connection.execute(kDelete), "statement takes 1 parameters but was given 0",
                 "ParameterCount { expected: 1, given: 0 }");
  expect_refused(connection.execute(kDelete, {"a", "b"}),
                 "statement takes 1 parameters but was given 2",
                 "ParameterCount { expected: 1, given: 2 }");
  // execute is for statements run for their effect, so one that returns rows is refused.
  expect_refused(connection.execute("SELECT value FROM key_values"),
                 "statement run for its effect returned rows", "ReturnedRows");
  // A SQLite failure shows its code and message in both the display and the debug form.
  expect_refused(connection.execute("DELETE FROM nowhere"),
                 "no such table: nowhere (sqlite error 1)",
                 "Sqlite { code: 1, message: \"no such table: nowhere\" }");
}

}  // namespace
}  // namespace updater_client
