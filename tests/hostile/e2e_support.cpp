/*
 * Helpers for the end-to-end tests that run the built program as a child process and serve it
 * releases from a local update service. Package bytes go to the served release, which returns
 * their URL; PackageRef carries that URL with the hash and size, and the JSON helpers build
 * manifest entries from it. install_first_release starts a service, serves a full package, runs
 * one install into a fresh root and checks the program's output, giving the suites one installed
 * tree to copy for each case.
 */
#include "tests/hostile/e2e_support.hpp"

#include <fmt/format.h>

#include <utility>

#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/served_release.hpp"

namespace tests::hostile {

namespace fs = std::filesystem;

Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra) {
  tests::support::ChildOptions options{.extra_env = extra};
  // The child inherits neither the preload nor its settings from the test process, so only callers
  // that pass them in `extra` run under the shim.
  options.cleared_env.push_back("LD_PRELOAD");
  options.cleared_env.push_back("UB_ENOSPC_*");
  return tests::support::run_child(program, args, std::move(options));
}

// Same as the three-argument form with nothing added to the environment.
Outcome run_at(const fs::path& root, const std::string& url) { return run_at(root, url, {}); }

Outcome run_at(const fs::path& root, const std::string& url,
               const std::map<std::string, std::string>& extra) {
  return run_captured(UB_BINARY, {"--no-gui", root.string(), "mardelle", url}, extra);
}

// Hash and size come from the bytes themselves; the URL is whatever the served release reports for
// the written file.
PackageRef Release::add_package(const std::string& name, std::string_view bytes) const {
  return PackageRef{tests::support::sha256_hex(bytes), bytes.size(),
                    served_.write_package(name, bytes)};
}

void Release::set_manifest(std::string_view text) const { served_.write_manifest(text); }

// The manifest lists only a full package, for kTarget, and no deltas.
PackageRef Release::serve_full(const std::string& name, std::string_view package) const {
  const PackageRef ref = add_package(name, package);
  set_manifest(manifest_json(host_package_json(kTarget, ref)));
  return ref;
}

PackageRef Release::serve_delta(const std::string& name, std::string_view delta) const {
  // The full package is a real package of bin/app at 1.0.1, so a program that rejects the delta
  // still finds a usable full package.
  const PackageRef full = add_package(
      "full.pkg",
      tests::support::PackageDescription().add_new("bin/app", "app 1.0.1").plain_package());
  const PackageRef ref = add_package(name, delta);
  // The delta is listed under kInstalled, the version it applies from.
  set_manifest(
      manifest_json(host_package_json(kTarget, full), {host_package_json(kInstalled, ref)}));
  return ref;
}

tests::support::TreeSnapshot snapshot_beside(const std::filesystem::path& dir,
                                             std::string_view left_out) {
  tests::support::TreeSnapshot listing =
      tests::support::snapshot_tree(dir, tests::support::OnWalkError::Abort);
  // The trailing slash keeps a sibling such as "rootx" when left_out is "root", while "root" and
  // "root/a" are both removed.
  const std::string below = std::string(left_out) + "/";
  std::erase_if(listing, [&](const auto& entry) {
    return entry.first == left_out || entry.first.starts_with(below);
  });
  return listing;
}

std::string installed_package() {
  return tests::support::PackageDescription()
      .add_new("bin/app", "app 1.0.0")
      .add_new("lib/data.txt", "data 1.0.0")
      .plain_package();
}

::support::Result<std::unique_ptr<InstalledRelease>, std::string> install_first_release(
    std::string_view package, const Version& version, const InstallRun& install) {
  auto served = update_service::ServedRelease::start();
  if (!served) return ::support::fail(served.error());
  // The InstalledRelease takes the served release first, because its Release refers to that
  // service.
  auto installed = std::make_unique<InstalledRelease>(std::move(*served));
  const PackageRef ref = installed->release.add_package("installed.pkg", package);
  installed->release.set_manifest(manifest_json(host_package_json(version, ref)));
  // The root must exist before the program installs into it.
  fs::create_directories(installed->root);
  const Outcome first = install(installed->root, installed->service().base_url());
  // Version {1, 0, 0} expects exactly "app-1.0.0\n"; any other output or a non-zero status fails
  // with the child's stderr.
  const std::string expected = fmt::format("app-{}.{}.{}\n", version[0], version[1], version[2]);
  if (first.status != 0 || first.out != expected) {
    return ::support::fail(fmt::format("the first install ended with {}, printing \"{}\": {}",
                                       first.status, first.out, first.err));
  }
  return installed;
}

std::string host_package_json(const Version& version, const PackageRef& package) {
  // The doubled braces are literal braces in fmt, not placeholders.
  return fmt::format(
      R"({{"host_version":[{},{},{}],"package_sha256":"{}","package_size":{},"url":"{}"}})",
      version[0], version[1], version[2], package.sha256, package.size, package.url);
}

std::string module_package_json(const Version& host_version, std::uint32_t module_version,
                                const PackageRef& package) {
  return fmt::format(R"({{"host_version":[{},{},{}],"module_version":{},"package_sha256":"{}",)"
                     R"("package_size":{},"url":"{}"}})",
                     host_version[0], host_version[1], host_version[2], module_version,
                     package.sha256, package.size, package.url);
}

std::string manifest_json(const std::string& full, const std::vector<std::string>& deltas,
                          const std::string& modules, const std::string& required_modules) {
  // Delta entries are joined with commas inside the array; an empty list gives "[]".
  return fmt::format(
      R"({{"full":{},"deltas":[{}],"modules":{},"required_modules":{},"metadata_version":1}})",
      full, fmt::join(deltas, ","), modules, required_modules);
}

}  // namespace tests::hostile
