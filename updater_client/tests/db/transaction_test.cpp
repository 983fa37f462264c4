/*
 * Tests the transaction guard on the fixture's exclusive database. begin_transaction opens a
 * transaction on the database's connection, commit_transaction ends it, and a guard dropped
 * uncommitted rolls it back. The tests see the effects through the fixture's value reader, the
 * connection's autocommit flag and its statements_run counter. One test lets SQLite end the
 * transaction itself through a full database. A death test installs an authorizer in new
 * connections so that the rollback fails.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string_view>

#include "updater_client/src/db/transaction.hpp"
#include "updater_client/tests/db_fixture.hpp"

namespace updater_client {
namespace {

class Transactions : public testing::OpenedDatabase {
 protected:
  void SetUp() override {
    OpenedDatabase::SetUp();
    // The base SetUp's ASSERT only leaves that function, so this check stops before database_ is
    // dereferenced when opening failed.
    if (HasFatalFailure()) return;
    // "kept" = "1" is the row the tests change or delete and then expect back or gone.
    ASSERT_TRUE(put_value(database_->lock(), "kept", "1"));
  }

  // SQLite's autocommit mode is on exactly when no transaction is open, so its negation tells
  // whether one is open.
  bool in_transaction() { return !database_->lock().connection().autocommit(); }
};

TEST_F(Transactions, CommittedChangesStay) {
  {
    auto transaction = begin_transaction(*database_);
    ASSERT_TRUE(transaction) << transaction.error().debug();
    EXPECT_FALSE(transaction->committed());
    ASSERT_TRUE(put_value(database_->lock(), "added", "2"));
    ASSERT_TRUE(delete_value(database_->lock(), "kept"));
    // After a successful commit the guard reports committed(), so leaving the scope issues no
    // rollback.
    ASSERT_TRUE(commit_transaction(*transaction));
    EXPECT_TRUE(transaction->committed());
  }
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(value("added"), "2");
  EXPECT_EQ(value("kept"), std::nullopt);
}

TEST_F(Transactions, DroppedUncommittedLeavesTheTableAsItWas) {
  {
    auto transaction = begin_transaction(*database_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(put_value(database_->lock(), "added", "2"));
    ASSERT_TRUE(put_value(database_->lock(), "kept", "3"));
    // Deleting the install id row too shows that the rollback restores rows the opener wrote, not
    // only the fixture's row.
    ASSERT_TRUE(delete_value(database_->lock(), kInstallIdKey));
    // Moving the transaction hands the rollback on; it happens once.
    Transaction moved = std::move(*transaction);
  }
  // One rollback on leaving the scope undid all three writes: "added" is gone, "kept" is back at 1
  // and the install id exists again.
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(value("added"), std::nullopt);
  EXPECT_EQ(value("kept"), "1");
  EXPECT_TRUE(value(kInstallIdKey).has_value());
}

TEST_F(Transactions, ASecondBeginOnTheSameConnectionFails) {
  auto first = begin_transaction(*database_);
  ASSERT_TRUE(first);
  auto second = begin_transaction(*database_);
  ASSERT_FALSE(second);
  // SQLite's own message comes through with its result code, 1 being SQLITE_ERROR.
  EXPECT_EQ(second.error().display(),
            "cannot start a transaction within a transaction (sqlite error 1)");
  // The failed second BEGIN leaves the first transaction open.
  EXPECT_TRUE(in_transaction());
}

// Only what may have changed a stored row counts among the statements run:
// a BEGIN and a COMMIT that succeed do not; a write, a rollback and a failed
// BEGIN or COMMIT do.
TEST_F(Transactions, OnlyWhatMayChangeARowCountsAsAStatementRun) {
  // Reads the counter anew on each call, so each comparison sees the current count.
  auto count = [&] { return database_->lock().connection().statements_run(); };
  std::uint64_t before = count();
  {
    auto transaction = begin_transaction(*database_);
    ASSERT_TRUE(transaction);
    // A BEGIN that succeeds leaves the count unchanged.
    EXPECT_EQ(count(), before);
    ASSERT_TRUE(commit_transaction(*transaction));
    EXPECT_EQ(count(), before);
  }
  {
    auto transaction = begin_transaction(*database_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(put_value(database_->lock(), "added", "2"));
    // The write counts once.
    EXPECT_EQ(count(), before + 1);
    before = count();
  }  // rolled back
  // Dropping the uncommitted guard issues a ROLLBACK, which counts once.
  EXPECT_EQ(count(), before + 1);
  before = count();
  auto first = begin_transaction(*database_);
  ASSERT_TRUE(first);
  ASSERT_FALSE(begin_transaction(*database_));
  // The BEGIN that failed because a transaction was already open counts once.
  EXPECT_EQ(count(), before + 1);
  ASSERT_TRUE(commit_transaction(*first));
  before = count();
  ASSERT_FALSE(commit_transaction(*first));  // no transaction is open
  // A COMMIT with no open transaction fails and counts once.
  EXPECT_EQ(count(), before + 1);
}

TEST_F(Transactions, ATransactionThatSqliteEndedItselfIsNotRolledBackAgain) {
  {
    auto transaction = begin_transaction(*database_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(put_value(database_->lock(), "added", "2"));
    // A disk-full error ends the whole transaction inside SQLite.
    ASSERT_TRUE(database_->lock().connection().run("PRAGMA max_page_count = 1;"));
    // With the page count capped, the 100000-byte value cannot be stored, so the write fails with
    // SQLITE_FULL.
    auto full = put_value(database_->lock(), "big", std::string(100000, 'x'));
    ASSERT_FALSE(full);
    ASSERT_NE(full.error().get<DatabaseError>(), nullptr);
    EXPECT_EQ(full.error().get<DatabaseError>()->code(), SQLITE_FULL);
    // After SQLITE_FULL, SQLite has rolled back the whole transaction and the connection is in
    // autocommit mode again.
    EXPECT_FALSE(in_transaction());

    auto commit = commit_transaction(*transaction);
    ASSERT_FALSE(commit);
    // The commit fails, so the guard stays uncommitted and reaches the end of the scope in that
    // state.
    EXPECT_FALSE(transaction->committed());
  }  // dropped uncommitted: no ROLLBACK is issued, so nothing fails
  // "added" was written before the full error and is gone because SQLite rolled the whole
  // transaction back.
  EXPECT_EQ(value("added"), std::nullopt);
  EXPECT_EQ(value("kept"), "1");
}

// Every connection opened from now on in this process refuses to prepare
// "ROLLBACK".
int deny_rollback(void*, int action, const char* operation, const char*, const char*, const char*) {
  // SQLite calls the authorizer with the action code and, for SQLITE_TRANSACTION, the operation as
  // its first text argument ("BEGIN", "COMMIT" or "ROLLBACK").
  const bool rollback = action == SQLITE_TRANSACTION && operation != nullptr &&
                        std::string_view(operation) == "ROLLBACK";
  // SQLITE_DENY makes the preparation of that statement fail, so only ROLLBACK is refused.
  return rollback ? SQLITE_DENY : SQLITE_OK;
}

// Has the signature of an SQLite extension entry point, so that sqlite3_auto_extension runs it on
// each connection opened after registration.
int install_rollback_denial(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, deny_rollback, nullptr);
  return SQLITE_OK;
}

using TransactionsDeathTest = Transactions;

TEST_F(TransactionsDeathTest, ARollbackThatFailsIsABrokenInvariant) {
  // In this style the death statement runs in a child process, so the auto extension it registers
  // does not reach the parent's later connections.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto drop_uncommitted = [this] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install_rollback_denial));
    // A new connection on a separate file is opened after the registration and therefore gets the
    // authorizer; the fixture's connection was opened before it.
    auto opened = testing::open_unheld(dir_.path() / "other.db");
    if (!opened) std::abort();
    auto transaction = begin_transaction(*opened);
    // When the lambda ends, the guard is dropped uncommitted and its rollback is denied. A setup
    // failure aborts without "rollback failed", so it does not match the expected pattern.
    if (!transaction || !put_value(opened->lock(), "added", "2")) std::abort();
  };
  EXPECT_DEATH(drop_uncommitted(), "^rollback failed");
}

}  // namespace
}  // namespace updater_client
