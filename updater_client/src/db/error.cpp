#include "updater_client/src/db/error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/debug_text.hpp"

namespace updater_client {

DatabaseError DatabaseError::sqlite(int code, std::string message) {
  return DatabaseError(Kind::Sqlite, code, std::move(message));
}

DatabaseError DatabaseError::parameter_count(std::size_t expected, std::size_t given) {
  DatabaseError error(Kind::ParameterCount, 0, {});
  error.expected_ = expected;
  error.given_ = given;
  return error;
}

DatabaseError DatabaseError::returned_rows() { return DatabaseError(Kind::ReturnedRows, 0, {}); }

DatabaseError DatabaseError::invalid_column(std::string message) {
  return DatabaseError(Kind::InvalidColumn, 0, std::move(message));
}

bool DatabaseError::is_busy() const {
  return kind_ == Kind::Sqlite && (code_ & 0xff) == SQLITE_BUSY;
}

std::string DatabaseError::display() const {
  switch (kind_) {
    case Kind::Sqlite:
      return fmt::format("{} (sqlite error {})", message_, code_);
    case Kind::ParameterCount:
      return fmt::format("statement takes {} parameters but was given {}", expected_, given_);
    case Kind::ReturnedRows:
      return "statement run for its effect returned rows";
    case Kind::InvalidColumn:
      return message_;
  }
  return {};
}

std::string DatabaseError::debug() const {
  using support::DebugNode;
  switch (kind_) {
    case Kind::Sqlite:
      return DebugNode::record("Sqlite")
          .with("code", DebugNode::leaf(std::to_string(code_)))
          .with("message", DebugNode::string(message_))
          .render();
    case Kind::ParameterCount:
      return DebugNode::record("ParameterCount")
          .with("expected", DebugNode::leaf(std::to_string(expected_)))
          .with("given", DebugNode::leaf(std::to_string(given_)))
          .render();
    case Kind::ReturnedRows:
      return "ReturnedRows";
    case Kind::InvalidColumn:
      return DebugNode::tuple("InvalidColumn").push(DebugNode::string(message_)).render();
  }
  return {};
}

}  // namespace updater_client
