/*
 * Builds the packages and manifest a test release serves. Each publish() writes a full host
 * package and a package for the required module, plus a host delta when a base is given, then
 * writes a manifest that names them by digest, size and service URL. The static path helpers give
 * the request paths, and write_package stores each package under the last segment of that path, so
 * the stored name matches the name the service is asked for. host_tree and read_tree give Tree
 * values that can be compared directly, one for what was published and one for what landed on
 * disk.
 */
#include "src/tests/test_release.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "tests/support/package_description.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_bootstrap::testing {

namespace fs = std::filesystem;
using ::tests::support::PackageDescription;
using ::tests::support::sha256_hex;
using updater_client::HostVersionTriple;
using updater_client::to_string;

namespace {

// Keeps the text after the last slash, so "/a/b.pkg" gives "b.pkg". With no slash, rfind gives
// npos, npos + 1 wraps to 0, and the whole path is kept.
std::string package_name_of(std::string_view request_path) {
  return std::string(request_path.substr(request_path.rfind('/') + 1));
}

}  // namespace

Tree host_tree(const HostVersionTriple& version) {
  return {{"bin/app", "app binary " + to_string(version) + "\n"},
          {"share/readme.txt", "Quillar\n"}};
}

Tree read_tree(const fs::path& dir) {
  Tree tree;
  for (const auto& [path, entry] : ::tests::support::snapshot_tree_with_contents(dir)) {
    // Links and directories get a marker instead of contents, so a tree read from disk compares
    // with a Tree map; a link to "x" reads as "<link x>".
    if (entry.kind == 'l') {
      tree[path] = "<link " + entry.data + ">";
    } else if (entry.kind == 'd') {
      tree[path] = "<dir>";
    } else {
      tree[path] = entry.data;
    }
  }
  return tree;
}

std::unique_ptr<TestRelease> TestRelease::start() {
  // Uses new directly because the constructor is private and make_unique could not reach it.
  return std::unique_ptr<TestRelease>(new TestRelease());
}

std::string TestRelease::full_package_path(const HostVersionTriple& version) {
  return ::tests::update_service::package_path("app-" + to_string(version) + "-full.pkg");
}

std::string TestRelease::delta_package_path(const HostVersionTriple& from,
                                            const HostVersionTriple& to) {
  return ::tests::update_service::package_path("app-" + to_string(to) + "-from-" + to_string(from) +
                                               ".pkg");
}

std::string TestRelease::module_package_path(const HostVersionTriple& version) {
  return ::tests::update_service::package_path("spell-1-for-" + to_string(version) + ".pkg");
}

void TestRelease::write_package(const std::string& request_path, const std::string& bytes) {
  release_.write_package(package_name_of(request_path), bytes);
}

void TestRelease::publish(const HostVersionTriple& version, const Tree& files,
                          const std::optional<std::pair<HostVersionTriple, Tree>>& delta_base) {
  PackageDescription full;
  for (const auto& [path, body] : files) full.add_new(path, body);
  const std::string full_package = full.plain_package();
  write_package(full_package_path(version), full_package);

  PackageDescription module;
  // The module's only file carries the host version, so each host version publishes a module
  // package with its own digest.
  module.add_new("words.dat", "words for " + to_string(version));
  const std::string module_package = module.plain_package();
  write_package(module_package_path(version), module_package);

  updater_client::Manifest manifest;
  // The digest and size come from the exact bytes just written, so the manifest entry matches what
  // the service serves for that URL.
  manifest.host_updates.full =
      updater_client::HostUpdatePackage{version, sha256_hex(full_package), full_package.size(),
                                        service_->url(full_package_path(version))};
  if (delta_base) {
    const auto& [base_version, base_files] = *delta_base;
    PackageDescription delta;
    // Each file of the new tree is classified against the base tree: absent there means added
    // whole, identical means marked existing, and changed means a bsdiff from the old body. Files
    // only in the base are not listed.
    for (const auto& [path, body] : files) {
      const auto old = base_files.find(path);
      if (old == base_files.end()) {
        delta.add_new(path, body);
      } else if (old->second == body) {
        delta.add_existing(path, body);
      } else {
        delta.add_bsdiff(path, old->second, body);
      }
    }
    const std::string delta_package = delta.plain_package();
    const std::string path = delta_package_path(base_version, version);
    write_package(path, delta_package);
    // Unlike the full entry, the delta entry carries the base version it applies from, not the
    // version it produces.
    manifest.host_updates.deltas.push_back(updater_client::HostUpdatePackage{
        base_version, sha256_hex(delta_package), delta_package.size(), service_->url(path)});
  }
  updater_client::ModuleUpdates spell;
  spell.full = updater_client::ModuleUpdatePackage{version, 1, sha256_hex(module_package),
                                                   module_package.size(),
                                                   service_->url(module_package_path(version))};
  manifest.host_updates.modules.emplace(std::string(kModuleName), std::move(spell));
  manifest.host_updates.required_modules.push_back(std::string(kModuleName));
  manifest.metadata_version = 1;
  // The manifest is built fresh on each call, so it holds only this version's entries.
  release_.write_manifest(updater_client::manifest_to_json(manifest));
}

std::size_t TestRelease::package_requests() const {
  std::size_t count = 0;
  // Counts every matching request, repeats included, so a test can tell whether and how often a
  // client downloaded packages.
  for (const auto& request : service_->requests()) {
    if (request.path.starts_with("/packages/")) ++count;
  }
  return count;
}

updater_client::SharedSettings install_settings(const fs::path& root,
                                                const std::string& repository_url) {
  // The transition flag directory and platform version are left unset, and the host identity is
  // fixed, so every install in these tests asks for the same host, channel, platform and arch.
  return std::make_shared<const updater_client::BootstrapSettings>(
      updater_client::BootstrapSettings{
          .root_path = root.string(),
          .repository_url = repository_url,
          .transition_flag_dir = std::nullopt,
          .platform_version = std::nullopt,
          .host =
              updater_client::HostIdentifier{
                  .name = updater_client::HostName::APP,
                  .release_channel = updater_client::ReleaseChannel::STAVIK,
                  .platform = updater_client::Platform::LINUX,
                  .arch = updater_client::Arch::X64,
              },
      });
}

}  // namespace updater_bootstrap::testing
