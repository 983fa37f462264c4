/*
 * Builds a release directory in a scratch directory and serves it. The private Unstarted
 * constructor creates "packages/" and writes the manifest. The public constructor or start() then
 * starts the service on that directory; the constructor aborts when the service fails, while
 * start() returns the error.
 */
#include "tests/update_service/served_release.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tests::update_service {

ServedRelease::ServedRelease(Unstarted, std::string_view manifest_json) {
  std::filesystem::create_directories(dir_ / "packages");
  write_manifest(manifest_json);
}

ServedRelease::ServedRelease(std::string_view manifest_json)
    : ServedRelease(Unstarted{}, manifest_json) {
  // The delegated constructor has finished by now, so the directory and the manifest exist before
  // the service starts.
  auto service = LocalUpdateService::start({.root = dir_.path()});
  if (!service) {
    std::fprintf(stderr, "cannot start the local update service: %s\n", service.error().c_str());
    std::abort();
  }
  service_ = std::move(*service);
}

::support::Result<std::unique_ptr<ServedRelease>, std::string> ServedRelease::start(
    std::string_view manifest_json) {
  // Built with new because the Unstarted constructor is private and std::make_unique could not
  // call it.
  std::unique_ptr<ServedRelease> release(new ServedRelease(Unstarted{}, manifest_json));
  auto service = LocalUpdateService::start({.root = release->path()});
  if (!service) return ::support::fail(std::move(service.error()));
  release->service_ = std::move(*service);
  return release;
}

void ServedRelease::write_manifest(std::string_view json) const {
  tests::support::write_file(dir_ / "manifest.json", json);
}

std::string ServedRelease::write_package(std::string_view name, std::string_view bytes) const {
  tests::support::write_file(dir_.path() / "packages" / name, bytes);
  // The URL comes from the running service, so it carries the port that the service actually
  // chose.
  return service_->url(package_path(name));
}

}  // namespace tests::update_service
