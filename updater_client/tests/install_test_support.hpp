#pragma once

// What the install-tree tests share: a scratch install root with an opened
// state database and a blocking pool, and small record builders.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs_utils/src/root_dir.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/tests/db_test_support.hpp"

namespace updater_client::testing {

inline const HostIdentifier kHost{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX,
                                  Arch::X64};

// A valid package hash made of one repeated hexadecimal digit.
std::string sha(char digit);

Host make_host(HostVersionTriple version, InstallState state, bool staging_complete = false,
               const HostIdentifier& host = kHost);
Module make_module(const Host& host, std::string name, std::uint32_t version, InstallState state);

// Everything below `dir` but the state database files, as relative paths,
// directories with a trailing "/"; empty when `dir` does not exist.
std::set<std::string> listing(const std::filesystem::path& dir);

class InstallRoot : public ::testing::Test {
 protected:
  void SetUp() override;

  const std::filesystem::path& root() const { return dir_.path(); }
  // The root opened, as an operation opens it.
  fs_utils::RootDir root_dir() const { return *fs_utils::RootDir::open(root()); }
  Database& database() { return *database_; }
  support::BlockingPool& pool() { return pool_; }

  void store(const std::vector<Host>& hosts, const HostIdentifier& host = kHost);
  // The stored host state; absent when no row exists.
  std::optional<std::vector<Host>> stored(const HostIdentifier& host = kHost);
  std::optional<std::string> stored_text(const HostIdentifier& host = kHost);

  ScratchDir dir_;
  std::optional<Database> database_;
  support::BlockingPool pool_;
};

}  // namespace updater_client::testing
