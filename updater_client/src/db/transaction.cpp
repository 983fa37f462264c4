/*
 * Ties each SQL transaction to a Transaction object that rolls it back unless it was committed.
 * begin_transaction and commit_transaction lock the connection only for their one statement, and
 * rollback runs from the destructor or move assignment. Because no lock is held between those
 * calls, other statements sent on the same connection meanwhile run inside the open transaction.
 */
#include "updater_client/src/db/transaction.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/broken_invariant.hpp"
#include "support/kill_point.hpp"

namespace updater_client {

// The moved-from side is marked committed, so only one object ever rolls the transaction back.
Transaction::Transaction(Transaction&& other) noexcept
    : database_(std::move(other.database_)), committed_(std::exchange(other.committed_, true)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    roll_back_unless_committed();
    database_ = std::move(other.database_);
    committed_ = std::exchange(other.committed_, true);
  }
  return *this;
}

Transaction::~Transaction() { roll_back_unless_committed(); }

void Transaction::roll_back_unless_committed() {
  if (committed_) return;
  // This is marked before anything else, so the body runs at most once per transaction.
  committed_ = true;
  const ConnectionGuard guard = database_.lock();
  // Once SQLite has ended the transaction by itself, a ROLLBACK would fail, so nothing is sent.
  if (guard.connection().autocommit()) return;
  if (auto rolled_back = guard.connection().run("ROLLBACK;"); !rolled_back) {
    support::broken_invariant("rollback failed: " + rolled_back.error().display());
  }
}

support::ChainResult<Transaction> begin_transaction(Database database) {
  {
    const ConnectionGuard guard = database.lock();
    if (auto begun = guard.connection().run_keeping_rows("BEGIN TRANSACTION;"); !begun) {
      return support::fail(support::ErrorChain::from(std::move(begun.error())));
    }
  }
  return Transaction(std::move(database));
}

support::ChainResult<void> commit_transaction(Transaction& transaction) {
  const ConnectionGuard guard = transaction.database_.lock();
  if (auto committed = guard.connection().run_keeping_rows("COMMIT;"); !committed) {
    return support::fail(support::ErrorChain::from(std::move(committed.error())));
  }
  // This is set only after COMMIT succeeds; a failed COMMIT leaves the destructor to roll back if
  // the transaction is still open.
  transaction.committed_ = true;
  UB_KILL_POINT("db_commit");
  return {};
}

}  // namespace updater_client
