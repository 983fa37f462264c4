/*
 * Builds delta packages for tests: a JSON manifest mapping each path to an entry kind with SHA-256
 * hashes, and tar members under "files/" holding new bodies, patches, links and directories. Each
 * add_ call records its manifest text through entry() and, for kinds with content, appends a
 * member to members_. tar() writes the manifest as "delta_manifest.json" first, copies the
 * collected members after it and closes the archive; plain_package brotli-compresses that tar.
 */
#include "tests/support/package_description.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/json.hpp"
#include "tests/support/bsdiff_stream.hpp"

namespace tests::support {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::fputs("sha256_hex: EVP_Digest failed\n", stderr);
    std::abort();
  }
  std::string out;
  // The 32-byte digest becomes 64 lowercase hex characters.
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string simple_bsdiff_patch(std::string_view old_bytes, std::string_view new_bytes) {
  // One bsdiff step at offset 0: diff holds new minus old byte by byte, modulo 256, over the
  // shorter length, and extra holds what new has beyond old. Old "abc" and new "abd!" give diff
  // {0,0,1} and extra "!"; a new file shorter than old gives no extra.
  const std::size_t common = std::min(old_bytes.size(), new_bytes.size());
  std::string diff(common, '\0');
  for (std::size_t i = 0; i < common; ++i) {
    diff[i] = static_cast<char>(static_cast<unsigned char>(new_bytes[i]) -
                                static_cast<unsigned char>(old_bytes[i]));
  }
  // An empty new file yields an empty patch with no steps.
  if (new_bytes.empty()) return {};
  return encode_bsdiff_step(diff, new_bytes.substr(common), 0);
}

namespace {

std::string hash_json(std::string_view bytes) {
  return fmt::format(R"({{"Sha256":"{}"}})", sha256_hex(bytes));
}

std::string json_quoted(std::string_view text) {
  std::string out;
  ::support::json::write_escaped_string(out, text);
  return out;
}

}  // namespace

std::string new_entry_json(std::string_view body) {
  return fmt::format(R"({{"New":{}}})", hash_json(body));
}

std::string existing_entry_json(std::string_view body) {
  return fmt::format(R"({{"Existing":{}}})", hash_json(body));
}

std::string link_entry_json(std::string_view target) {
  return fmt::format(R"({{"Link":{}}})", json_quoted(target));
}

std::string patch_entry_json(std::string_view variant, std::string_view old_bytes,
                             std::string_view new_bytes, std::string_view patch) {
  // Gives for example {"Bsdiff":{"src_hash":{"Sha256":"…"},"delta_hash":…,"hash":…,"length":4}},
  // where delta_hash covers the patch bytes and length is the new file's size.
  return fmt::format(R"({{{}:{{"src_hash":{},"delta_hash":{},"hash":{},"length":{}}}}})",
                     json_quoted(variant), hash_json(old_bytes), hash_json(patch),
                     hash_json(new_bytes), new_bytes.size());
}

PackageDescription& PackageDescription::add_new(const std::string& path, std::string_view body,
                                                std::uint32_t mode) {
  entry(path, new_entry_json(body));
  members_.file("files/" + path, body, mode);
  return *this;
}

PackageDescription& PackageDescription::add_existing(const std::string& path,
                                                     std::string_view old_body) {
  // Existing and Deleted entries add only manifest text, no tar member.
  return entry(path, existing_entry_json(old_body));
}

PackageDescription& PackageDescription::add_bsdiff(const std::string& path,
                                                   std::string_view old_body,
                                                   std::string_view new_body, std::uint32_t mode) {
  const std::string patch = simple_bsdiff_patch(old_body, new_body);
  entry(path, patch_entry_json("Bsdiff", old_body, new_body, patch));
  members_.file("files/" + path, patch, mode);
  return *this;
}

PackageDescription& PackageDescription::add_zucchini(const std::string& path,
                                                     std::string_view old_body,
                                                     std::string_view new_body,
                                                     std::string_view patch) {
  entry(path, patch_entry_json("Zucchini", old_body, new_body, patch));
  // The patch is stored as given, with the default mode.
  members_.file("files/" + path, patch);
  return *this;
}

PackageDescription& PackageDescription::add_symlink(const std::string& path,
                                                    std::string_view target) {
  entry(path, link_entry_json(target));
  members_.symlink("files/" + path, target);
  return *this;
}

PackageDescription& PackageDescription::add_directory(const std::string& path, std::uint32_t mode) {
  // The manifest records a directory as a Link entry with an empty target.
  entry(path, link_entry_json(""));
  members_.directory("files/" + path, mode);
  return *this;
}

PackageDescription& PackageDescription::add_deleted(const std::string& path) {
  return entry(path, R"("Deleted")");
}

PackageDescription& PackageDescription::entry(const std::string& path, std::string json) {
  // A second call for the same path replaces its manifest text, though a tar member added earlier
  // stays in members_.
  entries_[path] = std::move(json);
  return *this;
}

std::string PackageDescription::manifest_json() const {
  // Doubled braces are literal braces; the "}}" at the end closes "files" and the outer object.
  std::string out = fmt::format(R"({{"manifest_version":{},"files":{{)", manifest_version_);
  bool first = true;
  for (const auto& [path, json] : entries_) {
    if (!first) out += ',';
    first = false;
    out += json_quoted(path);
    out += ':';
    out += json;
  }
  out += "}}";
  return out;
}

std::string PackageDescription::tar() const {
  TarWriter archive;
  archive.file("delta_manifest.json", manifest_json());
  // The members follow the manifest member as already built, without re-padding.
  archive.raw(members_.bytes());
  archive.finish();
  return archive.bytes();
}

std::string PackageDescription::plain_package(int quality) const {
  return brotli_compress(tar(), quality);
}

}  // namespace tests::support
