#pragma once

// The demo's release set: host 1.0.0 with the module "spellcheck" 1, then
// host 1.0.1 with "spellcheck" 2, written in the layout the local update
// service serves. From 1.0.0 to 1.0.1 the host delta has new, unchanged,
// bsdiff-patched, deleted and linked files, and the module has a delta too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tests/support/package_description.hpp"

namespace tests::demo {

inline constexpr std::string_view kModuleName = "spellcheck";
inline constexpr std::string_view kFirstRelease = "1.0.0";
inline constexpr std::string_view kSecondRelease = "1.0.1";

// One entry of a demo tree: a regular file (bytes, mode) or a symbolic
// link (target).
struct DemoNode {
  bool link = false;
  std::string bytes;  // the file's bytes, or the link's target
  std::uint32_t mode = 0644;
};

// Relative path ("/" separated) to entry.
using DemoTree = std::map<std::string, DemoNode>;

// The host tree of kFirstRelease or kSecondRelease (aborts on any other).
DemoTree host_tree(std::string_view release);
// The module tree at module version 1 or 2.
DemoTree module_tree(std::uint32_t module_version);
// The module version that ships with a host release.
std::uint32_t module_version_of(std::string_view release);

// Every file New, every link Link.
tests::support::PackageDescription full_package(const DemoTree& tree);
// From `old_tree` to `new_tree`: equal files Existing, changed files
// Bsdiff, added files New, links Link, files gone Deleted.
tests::support::PackageDescription delta_package(const DemoTree& old_tree,
                                                 const DemoTree& new_tree);

struct WrittenPackage {
  std::string name;  // the file name under packages/
  std::string what;  // "host 1.0.0 full", "spellcheck 1 -> 2 delta", ...
  std::uint64_t size = 0;
  std::string sha256;
};

// Writes into `dir` (created when missing):
//   packages/<name>          every package of both releases
//   manifests/<release>.json the update manifest of each release, with
//                            package URLs "{base}packages/<name>"
//   manifest.json            a copy of manifests/<current>.json
// The manifest the service answers is swapped by replacing manifest.json.
::support::Result<std::vector<WrittenPackage>, std::string> write_demo_release(
    const std::filesystem::path& dir, std::string_view current);

}  // namespace tests::demo
