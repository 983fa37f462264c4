#pragma once

#include "updater_client/src/db/database.hpp"

namespace updater_client {

// An open transaction on a Database it owns (a copy of the operation's, so
// the operation keeps its connection). Dropped uncommitted, it rolls back;
// a ROLLBACK that fails while the transaction is still open is a broken
// invariant. When SQLite has already ended the transaction by itself (after
// an I/O or disk-full error) there is nothing to roll back.
//
// The connection's mutex serialises statements, not transactions: while one
// is open, other statements on the same connection run inside it.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const Database& database() const { return database_; }
  bool committed() const { return committed_; }

 private:
  friend support::ChainResult<Transaction> begin_transaction(Database database);
  friend support::ChainResult<void> commit_transaction(Transaction& transaction);

  explicit Transaction(Database database) : database_(std::move(database)) {}
  void roll_back_unless_committed();

  Database database_;
  bool committed_ = false;
};

// Runs "BEGIN TRANSACTION;". On failure the passed Database is dropped.
support::ChainResult<Transaction> begin_transaction(Database database);
// Runs "COMMIT;"; only success marks the transaction committed.
support::ChainResult<void> commit_transaction(Transaction& transaction);

}  // namespace updater_client
