#pragma once

// The package manifest: for every file of the tree a package produces, how
// that file is obtained. Two JSON forms: the package member
// "delta_manifest.json" (read only) and the stored "distro_manifest" member
// of install records (read and written).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "delta_update/src/lib/error.hpp"
#include "support/byte_stream.hpp"
#include "support/json.hpp"
#include "support/json/codec.hpp"
#include "support/result.hpp"
#include "support/tagged_union.hpp"

namespace delta_update {

// A file digest as written in the manifest. The text is kept unchanged and
// never checked; comparisons with computed digests are exact.
struct FileHash {
  enum class Kind { Sha256 };
  Kind kind = Kind::Sha256;
  std::string text;

  static FileHash sha256(std::string text) { return FileHash{Kind::Sha256, std::move(text)}; }
  bool operator==(const FileHash&) const = default;
};

struct ManifestPatch {
  FileHash src_hash;
  FileHash delta_hash;  // carried and written back, never checked
  FileHash hash;
  std::uint64_t length = 0;

  bool operator==(const ManifestPatch&) const = default;
};

// The alternatives of ManifestEntry, declared before it so that its base can name them.
struct ManifestEntryAlternatives {
  struct Deleted {
    bool operator==(const Deleted&) const = default;
  };
  struct New {
    FileHash hash;
    bool operator==(const New&) const = default;
  };
  struct Existing {
    FileHash hash;
    bool operator==(const Existing&) const = default;
  };
  struct Zucchini {
    ManifestPatch patch;
    bool operator==(const Zucchini&) const = default;
  };
  struct Bsdiff {
    ManifestPatch patch;
    bool operator==(const Bsdiff&) const = default;
  };
  struct Link {
    std::string target;
    bool operator==(const Link&) const = default;
  };
};

struct ManifestEntry
    : ManifestEntryAlternatives,
      support::TaggedUnion<ManifestEntryAlternatives::Deleted, ManifestEntryAlternatives::New,
                           ManifestEntryAlternatives::Existing, ManifestEntryAlternatives::Zucchini,
                           ManifestEntryAlternatives::Bsdiff, ManifestEntryAlternatives::Link> {
  using TaggedUnion::TaggedUnion;
};

struct Manifest {
  std::uint32_t manifest_version = 0;
  // Relative paths joined by "/", without the archive's "files/" prefix.
  std::unordered_map<std::string, ManifestEntry> files;

  bool operator==(const Manifest&) const = default;
};

// The manifest of an install record, or none. Copies share one manifest,
// which never changes once made: records are copied many times a run, and a
// host's manifest has an entry for every file of its tree. A manifest read
// from its stored text may be kept as that text, and is then read when it is
// first looked at (once, whichever thread looks).
class SharedManifest {
 public:
  SharedManifest() = default;
  SharedManifest(std::nullopt_t) {}
  SharedManifest(Manifest manifest);
  SharedManifest(std::optional<Manifest> manifest);
  // `text` is a stored manifest that read_canonical_manifest accepts whole:
  // the text that write_json gives for it.
  static SharedManifest from_stored_text(std::string text);

  bool has_value() const { return state_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const Manifest& operator*() const;
  const Manifest* operator->() const { return &**this; }
  void reset() { state_.reset(); }

  // The stored text the manifest is kept as; null when it was made from a
  // Manifest value.
  const std::string* stored_text() const;

  // Equal when both are absent or both hold equal manifests.
  bool operator==(const SharedManifest& other) const;

 private:
  class State;
  std::shared_ptr<const State> state_;
};

// The manifest value itself, for either form (null is refused).
support::json::JResult<Manifest> read_manifest(support::json::Deserializer& de);
support::json::JResult<void> read_json(support::json::Deserializer& de, Manifest& out);
// The manifest value in the stored form; the paths come out in the order of
// their UTF-8 bytes.
void write_json(support::json::Writer& writer, const Manifest& manifest);

// The package reader: the whole stream is one manifest, only white space
// may follow it. A read error of the stream is a JSON error too.
support::json::JResult<Manifest> deserialize_manifest(support::ByteReader& input);

// The stored reader: null is a record without a manifest.
support::json::JResult<std::optional<Manifest>> read_distro_manifest(
    support::json::Deserializer& de);

// Writes the "distro_manifest" member of a record, its key included; the
// paths come out in the order of their UTF-8 bytes.
void write_distro_manifest_json(support::json::Writer& writer,
                                const std::optional<Manifest>& manifest);

class TarMember;

// The largest package manifest member read. Manifests of real trees are a
// few MiB; the member is read whole before it is parsed.
inline constexpr std::uint64_t kMaxManifestMember = 64 * 1024 * 1024;

// Parses the package manifest member of an archive. One larger than
// kMaxManifestMember is refused by its header's size, before any of it is
// read: InvalidFormat `invalid_format::kManifestTooLarge`. A parse error
// (read errors of the member included) is Json.
support::Result<Manifest, DeltaError> read_manifest_member(TarMember& member);

// Reads the first member of a package file (plain brotli over a tar
// archive), which must be "delta_manifest.json". Checks no hash.
support::Result<Manifest, DeltaError> read_delta_manifest(const std::filesystem::path& path);

}  // namespace delta_update

// Read, written and shown as an optional manifest: null for none.
template <>
struct support::json::Codec<delta_update::SharedManifest> {
  using Optional = Codec<std::optional<delta_update::Manifest>>;
  static JResult<void> read(Deserializer& in, delta_update::SharedManifest& out) {
    std::optional<delta_update::Manifest> value;
    if (auto r = Optional::read(in, value); !r) return r;
    out = delta_update::SharedManifest(std::move(value));
    return {};
  }
  static void write(Writer& out, const delta_update::SharedManifest& value) {
    if (const std::string* text = value.stored_text()) {
      out.raw(*text);
    } else if (value) {
      Codec<delta_update::Manifest>::write(out, *value);
    } else {
      out.null();
    }
  }
};
