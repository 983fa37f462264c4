#pragma once

// A release directory in a scratch directory, served by the local update
// service on 127.0.0.1: what a test of downloads, update runs or the engine
// starts from.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"

namespace tests::update_service {

class ServedRelease {
 public:
  // "manifest.json" holds `manifest_json` and "packages/" is empty. The test
  // program aborts when the service cannot start.
  explicit ServedRelease(std::string_view manifest_json = "{}");
  // The same, for a test that reports a service that cannot start instead
  // of aborting.
  static ::support::Result<std::unique_ptr<ServedRelease>, std::string> start(
      std::string_view manifest_json = "{}");
  ServedRelease(const ServedRelease&) = delete;
  ServedRelease& operator=(const ServedRelease&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
  LocalUpdateService& service() const { return *service_; }

  void write_manifest(std::string_view json) const;
  // Publishes `bytes` as packages/<name>; returns the URL it is served at.
  std::string write_package(std::string_view name, std::string_view bytes) const;

 private:
  struct Unstarted {};
  // The release directory without the service.
  ServedRelease(Unstarted, std::string_view manifest_json);

  tests::support::TempDir dir_;
  std::unique_ptr<LocalUpdateService> service_;
};

}  // namespace tests::update_service
