#pragma once

// Describes a whole package in a few calls: each call adds a manifest entry
// and (usually) its archive member, so tests state the tree they want and
// get the manifest, the archive and the brotli package that go with it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/package_builder.hpp"

namespace tests::support {

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// A raw bsdiff stream of one step that turns `old_bytes` into `new_bytes`.
std::string simple_bsdiff_patch(std::string_view old_bytes, std::string_view new_bytes);

// Manifest entry values as JSON.
std::string new_entry_json(std::string_view body);
std::string existing_entry_json(std::string_view body);
std::string link_entry_json(std::string_view target);
// A Bsdiff or Zucchini entry ("Bsdiff" / "Zucchini") with the hashes of the
// old and new bytes and of the patch.
std::string patch_entry_json(std::string_view variant, std::string_view old_bytes,
                             std::string_view new_bytes, std::string_view patch);

class PackageDescription {
 public:
  explicit PackageDescription(std::uint32_t manifest_version = 1)
      : manifest_version_(manifest_version) {}

  // A New entry and its regular member files/<path>.
  PackageDescription& add_new(const std::string& path, std::string_view body,
                              std::uint32_t mode = 0644);
  // An Existing entry for an old file with these bytes (no member).
  PackageDescription& add_existing(const std::string& path, std::string_view old_body);
  // A Bsdiff entry and its patch member.
  PackageDescription& add_bsdiff(const std::string& path, std::string_view old_body,
                                 std::string_view new_body, std::uint32_t mode = 0644);
  // A Zucchini entry and its patch member, whose bytes are `patch`.
  PackageDescription& add_zucchini(const std::string& path, std::string_view old_body,
                                   std::string_view new_body, std::string_view patch);
  // Link entries with a symbolic link or a directory member.
  PackageDescription& add_symlink(const std::string& path, std::string_view target);
  PackageDescription& add_directory(const std::string& path, std::uint32_t mode = 0755);
  PackageDescription& add_deleted(const std::string& path);

  // A manifest entry given as JSON, without a member. A later entry for the
  // same path replaces the earlier one.
  PackageDescription& entry(const std::string& path, std::string json);
  // The archive after "delta_manifest.json", for members added by hand; they
  // come in call order with those of the calls above.
  TarWriter& members() { return members_; }

  std::string manifest_json() const;
  // "delta_manifest.json" with the manifest, the members, the end marker.
  std::string tar() const;
  // The tar archive as one plain brotli stream.
  std::string plain_package(int quality = 5) const;

 private:
  std::uint32_t manifest_version_;
  std::map<std::string, std::string> entries_;
  TarWriter members_;
};

}  // namespace tests::support
