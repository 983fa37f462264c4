/*
 * Gives each test an exclusive database opened in its own scratch directory, plus a reader for
 * single keys that records a failed read as a non-fatal test failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/tests/db_test_support.hpp"

namespace updater_client::testing {

// A test with a freshly opened exclusive database.
class OpenedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_unheld(dir_.database());
    // On failure the ASSERT leaves SetUp with database_ empty, so derived SetUps must check
    // HasFatalFailure first.
    ASSERT_TRUE(opened) << opened.error().debug();
    database_.emplace(std::move(*opened));
  }

  std::optional<std::string> value(std::string_view key) {
    auto text = get_value(database_->lock(), key);
    EXPECT_TRUE(text) << text.error().debug();
    // A failed read also gives nullopt, and the failure has already been recorded.
    return text ? *text : std::nullopt;
  }

  ScratchDir dir_;
  std::optional<Database> database_;
};

}  // namespace updater_client::testing
