/*
 * Builds the demo's two host releases and two module versions as in-memory trees, turns them into
 * full and delta packages, and writes the packages and one update manifest per release to disk.
 * host_tree and module_tree return path-to-node maps. full_package marks every entry new or link,
 * while delta_package compares an old and a new tree path by path. write_demo_release builds all
 * six packages, writes each through a temporary file and a rename, then writes both manifests and
 * copies the one for the current release to manifest.json. Host full packages are split into
 * chunked indexed containers, and every other package is plain.
 */
#include "tests/demo/demo_release.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace tests::demo {
namespace {

namespace fs = std::filesystem;
using tests::support::PackageDescription;

// Full host packages go out as indexed containers (quality 1 keeps them one
// valid plain brotli stream as well); everything else as plain brotli.
constexpr std::uint8_t kWindowBits = 22;
// Each indexed piece holds this many tar bytes and the last piece holds the rest, so a 2.5 MiB tar
// gives pieces of 1, 1 and 0.5 MiB.
constexpr std::size_t kChunkSize = 1 << 20;

// Marked noreturn so that triple and module_version_of can end on this call without a return value
// after their known cases.
[[noreturn]] void unknown_release(std::string_view release) {
  std::fprintf(stderr, "demo release: no release %.*s\n", static_cast<int>(release.size()),
               release.data());
  std::abort();
}

// Data files take 0644; the launcher and the libraries pass 0755.
DemoNode file(std::string bytes, std::uint32_t mode = 0644) {
  return DemoNode{.link = false, .bytes = std::move(bytes), .mode = mode};
}

// A link keeps its target in bytes and leaves mode at its default, which neither delta_package nor
// the tests read for links.
DemoNode link(std::string target) { return DemoNode{.link = true, .bytes = std::move(target)}; }

std::string launcher(std::string_view release) {
  return fmt::format(
      "#!/bin/sh\n# Stand-in launcher of the Quillar demo release.\necho \"Quillar {}\"\n",
      release);
}

// Both releases start from the same seed-1 bytes. The second then has three 2 KiB regions
// overwritten in place at offsets 4096, 300000 and 900000, and 64 KiB appended. That gives 1536 +
// 64 = 1600 KiB, which differs in parts, so the host delta patches it with bsdiff.
std::string core_library(bool second) {
  std::string bytes = delta_update::indexed_test::random_bytes(1536 * 1024, 1);
  if (!second) return bytes;
  // A few changed regions and a tail, as a rebuilt library would have.
  for (std::size_t at : {4096u, 300000u, 900000u}) {
    // Each replacement is exactly 2048 bytes long, so the file length stays the same and the later
    // offsets do not shift.
    bytes.replace(at, 2048,
                  delta_update::indexed_test::random_bytes(2048, static_cast<std::uint32_t>(at)));
  }
  bytes += delta_update::indexed_test::random_bytes(64 * 1024, 2);
  return bytes;
}

// The second notes put the new entry in front of the first notes, so the file changes and is
// bsdiff-patched in the delta.
std::string release_notes(bool second) {
  std::string notes =
      "Quillar 1.0.0\n\n- First release on the mardelle channel.\n- Spell checking in English.\n";
  if (!second) return notes;
  return "Quillar 1.0.1\n\n- Dark theme; the classic theme is gone.\n- quillar-cli.\n"
         "- German dictionary.\n\n" +
         notes;
}

// Takes the seed first, which is the reverse of sample_text's argument order.
std::string words(std::uint32_t seed, std::size_t size) {
  return delta_update::indexed_test::sample_text(size, seed);
}

::support::Result<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
  // The bytes go to path.tmp and are then renamed over path, so a reader of path sees either the
  // old or the whole new content. Rewriting manifest.json to switch releases relies on this.
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open is already failed, so this check also reports an unopenable
    // temporary as "cannot write".
    if (!out.flush()) return ::support::fail(fmt::format("cannot write {}", temporary.string()));
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error)
    return ::support::fail(fmt::format("cannot rename {}: {}", path.string(), error.message()));
  return {};
}

// For example, "1.0.1" becomes {1, 0, 1}; any other string aborts.
updater_client::HostVersionTriple triple(std::string_view release) {
  if (release == kFirstRelease) return {1, 0, 0};
  if (release == kSecondRelease) return {1, 0, 1};
  unknown_release(release);
}

// The doubled braces are fmt's escape, so url("x.pkg") gives the literal "{base}packages/x.pkg",
// with the {base} placeholder left in the manifest.
std::string url(std::string_view name) { return fmt::format("{{base}}packages/{}", name); }

// name is the file name under packages/, what is the label reported in WrittenPackage, and bytes
// is the encoded package exactly as written.
struct Package {
  std::string name;
  std::string what;
  std::string bytes;
};

// Splits the package's tar into kChunkSize pieces and packs them into an indexed container with
// quality 1.
std::string indexed(const PackageDescription& package) {
  const std::string tar = package.tar();
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < tar.size(); at += kChunkSize) {
    pieces.push_back(tar.substr(at, kChunkSize));
  }
  return delta_update::indexed_test::make_container(pieces, kWindowBits, 1).bytes();
}

// Size and hash are taken from the exact bytes that are written, so a client can check the
// downloaded file against them.
updater_client::HostUpdatePackage host_package(std::string_view release, const Package& package) {
  return {.host_version = triple(release),
          .package_sha256 = tests::support::sha256_hex(package.bytes),
          .package_size = package.bytes.size(),
          .url = url(package.name)};
}

updater_client::ModuleUpdatePackage module_package(std::string_view release,
                                                   std::uint32_t module_version,
                                                   const Package& package) {
  return {.host_version = triple(release),
          .module_version = module_version,
          .package_sha256 = tests::support::sha256_hex(package.bytes),
          .package_size = package.bytes.size(),
          .url = url(package.name)};
}

}  // namespace

// From the first to the second release, the launcher, core library and notes change, dark.css and
// the bin/quillar-cli link are added, classic.css is removed, and the LICENSE and help files stay
// the same. The delta test's kind counts rest on this.
DemoTree host_tree(std::string_view release) {
  const bool second = release == kSecondRelease;
  // Any release other than the two known ones aborts before a tree is built.
  if (!second && release != kFirstRelease) unknown_release(release);
  DemoTree tree;
  tree["bin/quillar"] = file(launcher(release), 0755);
  tree["lib/libquillar-core.so.1"] = file(core_library(second), 0755);
  tree["lib/libquillar-core.so"] = link("libquillar-core.so.1");
  tree["share/quillar/LICENSE.txt"] =
      file("Quillar demo release. The files of this tree are generated sample data.\n");
  tree["share/quillar/help/index.html"] = file(words(3, 200 * 1024));
  tree["share/quillar/release-notes.txt"] = file(release_notes(second));
  if (second) {
    tree["bin/quillar-cli"] = link("quillar");
    tree["share/quillar/themes/dark.css"] = file("body { background: #1e1f22; color: #dfe1e5; }\n");
  } else {
    tree["share/quillar/themes/classic.css"] = file("body { background: #ffffff; color: #000; }\n");
  }
  return tree;
}

// Version 2 keeps libspell.so, appends 4 KiB to en.dic and adds de.dic, so the module delta has
// one unchanged, one patched and one new file.
DemoTree module_tree(std::uint32_t module_version) {
  if (module_version != 1 && module_version != 2) {
    unknown_release(fmt::format("spellcheck {}", module_version));
  }
  DemoTree tree;
  tree["libspell.so"] = file(delta_update::indexed_test::random_bytes(256 * 1024, 4), 0755);
  std::string english = words(5, 48 * 1024);
  if (module_version == 2) {
    english += words(6, 4 * 1024);
    tree["dictionaries/de.dic"] = file(words(7, 32 * 1024));
  }
  // en.dic is stored after the version branch so that it holds the appended words.
  tree["dictionaries/en.dic"] = file(std::move(english));
  return tree;
}

std::uint32_t module_version_of(std::string_view release) {
  if (release == kFirstRelease) return 1;
  if (release == kSecondRelease) return 2;
  unknown_release(release);
}

// DemoTree is a std::map, so entries are added in sorted path order.
PackageDescription full_package(const DemoTree& tree) {
  PackageDescription package;
  for (const auto& [path, node] : tree) {
    if (node.link) {
      package.add_symlink(path, node.bytes);
    } else {
      package.add_new(path, node.bytes, node.mode);
    }
  }
  return package;
}

// A link in the new tree is always re-sent. A file counts as existing only when the old entry is a
// file with the same bytes and mode. An old link replaced by a file becomes New. A same-content
// file whose mode changed is patched with the new mode.
PackageDescription delta_package(const DemoTree& old_tree, const DemoTree& new_tree) {
  PackageDescription package;
  for (const auto& [path, node] : new_tree) {
    auto old = old_tree.find(path);
    const bool old_file = old != old_tree.end() && !old->second.link;
    if (node.link) {
      package.add_symlink(path, node.bytes);
    } else if (old_file && old->second.bytes == node.bytes && old->second.mode == node.mode) {
      package.add_existing(path, node.bytes);
    } else if (old_file) {
      package.add_bsdiff(path, old->second.bytes, node.bytes, node.mode);
    } else {
      package.add_new(path, node.bytes, node.mode);
    }
  }
  // A second pass over the old tree marks each path missing from the new tree as Deleted, links
  // included.
  for (const auto& [path, node] : old_tree) {
    if (!new_tree.contains(path)) package.add_deleted(path);
  }
  return package;
}

::support::Result<std::vector<WrittenPackage>, std::string> write_demo_release(
    const fs::path& dir, std::string_view current) {
  // Checked before any directory is created, so an unknown release leaves the disk untouched.
  if (current != kFirstRelease && current != kSecondRelease) {
    return ::support::fail(
        fmt::format("no release {} (there are {} and {})", current, kFirstRelease, kSecondRelease));
  }
  std::error_code error;
  // create_directories succeeds when the directory exists. The manifests directory is only tried
  // if packages/ succeeded, so error holds the first failure.
  fs::create_directories(dir / "packages", error);
  if (!error) fs::create_directories(dir / "manifests", error);
  if (error)
    return ::support::fail(fmt::format("cannot create {}: {}", dir.string(), error.message()));

  const std::string first(kFirstRelease);
  const std::string second(kSecondRelease);
  const std::string module(kModuleName);
  // Both releases are always built and written; current only decides what manifest.json holds.
  const DemoTree host_first = host_tree(first);
  const DemoTree host_second = host_tree(second);
  const DemoTree module_first = module_tree(1);
  const DemoTree module_second = module_tree(2);

  const Package host_first_full{"app-1.0.0-full.pkg", "host 1.0.0 full (indexed)",
                                indexed(full_package(host_first))};
  const Package host_second_full{"app-1.0.1-full.pkg", "host 1.0.1 full (indexed)",
                                 indexed(full_package(host_second))};
  const Package host_delta{"app-1.0.0-to-1.0.1.pkg", "host 1.0.0 -> 1.0.1 delta",
                           delta_package(host_first, host_second).plain_package()};
  const Package module_first_full{module + "-1-full.pkg", module + " 1 full",
                                  full_package(module_first).plain_package()};
  const Package module_second_full{module + "-2-full.pkg", module + " 2 full",
                                   full_package(module_second).plain_package()};
  const Package module_delta{module + "-1-to-2.pkg", module + " 1 -> 2 delta",
                             delta_package(module_first, module_second).plain_package()};

  std::vector<WrittenPackage> written;
  // Packages are written in this order, and the first failing write returns at once, leaving the
  // files already written in place.
  for (const Package* package : {&host_first_full, &module_first_full, &host_second_full,
                                 &module_second_full, &host_delta, &module_delta}) {
    if (auto ok = write_bytes(dir / "packages" / package->name, package->bytes); !ok) {
      return ::support::fail(ok.error());
    }
    written.push_back({package->name, package->what, package->bytes.size(),
                       tests::support::sha256_hex(package->bytes)});
  }

  updater_client::Manifest first_manifest;
  first_manifest.host_updates.full = host_package(first, host_first_full);
  // operator[] creates the module's entry in the manifest.
  first_manifest.host_updates.modules[module].full = module_package(first, 1, module_first_full);
  first_manifest.host_updates.required_modules = {module};
  first_manifest.metadata_version = 1;
  first_manifest.required_update = true;

  updater_client::Manifest second_manifest;
  second_manifest.host_updates.full = host_package(second, host_second_full);
  // A delta carries the host version it applies from (1.0.0), while the full package carries the
  // version it installs (1.0.1).
  second_manifest.host_updates.deltas = {host_package(first, host_delta)};
  auto& second_module = second_manifest.host_updates.modules[module];
  second_module.full = module_package(second, 2, module_second_full);
  // The module delta is keyed by its base, host 1.0.0 with module 1.
  second_module.deltas = {module_package(first, 1, module_delta)};
  second_manifest.host_updates.required_modules = {module};
  second_manifest.metadata_version = 2;
  second_manifest.required_update = true;

  const std::string first_json = updater_client::manifest_to_json(first_manifest) + "\n";
  const std::string second_json = updater_client::manifest_to_json(second_manifest) + "\n";
  // Pairs of release name and a pointer to its JSON, so each manifest string is written without
  // being copied.
  for (const auto& [name, json] :
       {std::pair{first, &first_json}, std::pair{second, &second_json}}) {
    if (auto ok = write_bytes(dir / "manifests" / (name + ".json"), *json); !ok) {
      return ::support::fail(ok.error());
    }
  }
  // manifest.json is written last, as a byte copy of the current release's manifest.
  if (auto ok = write_bytes(dir / "manifest.json", current == first ? first_json : second_json);
      !ok) {
    return ::support::fail(ok.error());
  }
  return written;
}

}  // namespace tests::demo
