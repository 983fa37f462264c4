/*
 * Maps the manifest types to and from JSON through schema tables, and keeps install records'
 * manifests shareable. FileHash is an enum whose payload is the digest text, ManifestPatch and
 * Manifest are records, and ManifestEntry is a tagged union. The schemas reach the member types
 * through the read_json and write_json overloads declared first. SharedManifest puts one immutable
 * State behind a shared_ptr, which may hold the stored text and parse it on first use.
 * read_delta_manifest opens a package, decodes brotli, walks the tar archive and requires its
 * first member to be the manifest.
 */
#include "delta_update/src/lib/manifest.hpp"

#include <mutex>

#include "delta_update/src/lib/brotli_reader.hpp"
#include "delta_update/src/lib/canonical_manifest.hpp"
#include "delta_update/src/lib/path.hpp"
#include "delta_update/src/lib/tar.hpp"
#include "support/broken_invariant.hpp"
#include "support/json/enum_table.hpp"
#include "support/json/schema.hpp"
#include "support/json/tagged.hpp"

namespace delta_update {

namespace json = support::json;
using json::Deserializer;
using json::JResult;

// The member types' own forms, found by the schemas below.
JResult<void> read_json(Deserializer& de, FileHash& out);
void write_json(json::Writer& w, const FileHash& hash);
JResult<void> read_json(Deserializer& de, ManifestPatch& out);
void write_json(json::Writer& w, const ManifestPatch& patch);
JResult<void> read_json(Deserializer& de, ManifestEntry& out);
void write_json(json::Writer& w, const ManifestEntry& entry);

namespace {

// Matched through same_path, so a spelling such as "delta_manifest.json/" also counts.
constexpr std::string_view kManifestMember = "delta_manifest.json";

// {"Sha256":"text"}
constexpr json::EnumTable<FileHash::Kind, 1> kHashKinds("FileHash",
                                                        {{FileHash::Kind::Sha256, "Sha256"}},
                                                        /*with_payload=*/true);

constexpr auto kPatch = json::record<ManifestPatch>(
    "ManifestPatch", json::field("src_hash", &ManifestPatch::src_hash),
    json::field("delta_hash", &ManifestPatch::delta_hash),
    json::field("hash", &ManifestPatch::hash), json::field("length", &ManifestPatch::length));

constexpr auto kEntry = json::tagged("ManifestEntry", json::unit<ManifestEntry::Deleted>("Deleted"),
                                     json::newtype("New", &ManifestEntry::New::hash),
                                     json::newtype("Existing", &ManifestEntry::Existing::hash),
                                     json::newtype("Zucchini", &ManifestEntry::Zucchini::patch),
                                     json::newtype("Bsdiff", &ManifestEntry::Bsdiff::patch),
                                     json::newtype("Link", &ManifestEntry::Link::target));

// "files" given twice is refused before it is read again, so the map only
// ever holds the entries of one object; written in the order of the paths'
// UTF-8 bytes.
constexpr auto kManifest =
    json::record<Manifest>("Manifest", json::field("manifest_version", &Manifest::manifest_version),
                           json::field("files", &Manifest::files));

}  // namespace

JResult<void> read_json(Deserializer& de, FileHash& out) {
  // read_enum gives the index of the matched table entry, and the callback reads the payload
  // string straight into out.text.
  auto kind = de.read_enum(kHashKinds.spec(), [&](std::size_t, Deserializer& payload) {
    return json::Codec<std::string>::read(payload, out.text);
  });
  if (!kind) return support::fail(std::move(kind.error()));
  out.kind = kHashKinds.entries[*kind].value;
  return {};
}

void write_json(json::Writer& w, const FileHash& hash) {
  w.begin_object().key(kHashKinds.text(hash.kind)).string(hash.text).end_object();
}

JResult<void> read_json(Deserializer& de, ManifestPatch& out) {
  return json::read_record(de, kPatch, out);
}
void write_json(json::Writer& w, const ManifestPatch& patch) {
  json::write_record(w, kPatch, patch);
}

JResult<void> read_json(Deserializer& de, ManifestEntry& out) {
  // The schema reads into the union's underlying variant.
  return kEntry.read(de, out.value());
}
void write_json(json::Writer& w, const ManifestEntry& entry) { kEntry.write(w, entry.value()); }

JResult<void> read_json(Deserializer& de, Manifest& out) {
  return json::read_record(de, kManifest, out);
}
void write_json(json::Writer& w, const Manifest& manifest) {
  json::write_record(w, kManifest, manifest);
}

class SharedManifest::State {
 public:
  explicit State(Manifest manifest) : manifest_(std::move(manifest)) {}
  explicit State(std::string text) : text_(std::move(text)), kept_(true) {}

  const Manifest& manifest() const {
    // call_once parses the kept text exactly once, even when several threads look at the same
    // time. manifest_ is mutable because State is only ever reached as const. A state made from a
    // Manifest skips this and returns manifest_ directly.
    if (kept_) std::call_once(read_, [this] { manifest_ = read_kept(); });
    return manifest_;
  }
  const std::string* text() const { return kept_ ? &text_ : nullptr; }

 private:
  Manifest read_kept() const {
    json::CanonicalText in(text_);
    Manifest manifest;
    // The text must be consumed whole, as from_stored_text requires. Anything else breaks that
    // precondition, and the run stops instead of returning a wrong manifest.
    if (!read_canonical_manifest(in, manifest) || !in.at_end()) {
      support::broken_invariant("invariant: a kept manifest text does not read");
    }
    return manifest;
  }

  std::string text_;
  bool kept_ = false;
  mutable std::once_flag read_;
  mutable Manifest manifest_;
};

SharedManifest::SharedManifest(Manifest manifest)
    : state_(std::make_shared<const State>(std::move(manifest))) {}

// An empty optional leaves state_ null, which stands for no manifest.
SharedManifest::SharedManifest(std::optional<Manifest> manifest) {
  if (manifest) state_ = std::make_shared<const State>(std::move(*manifest));
}

SharedManifest SharedManifest::from_stored_text(std::string text) {
  SharedManifest out;
  out.state_ = std::make_shared<const State>(std::move(text));
  return out;
}

const Manifest& SharedManifest::operator*() const { return state_->manifest(); }

const std::string* SharedManifest::stored_text() const { return state_ ? state_->text() : nullptr; }

bool SharedManifest::operator==(const SharedManifest& other) const {
  // Copies share one state, so they compare equal without looking at the manifests.
  if (state_ == other.state_) return true;
  if (!state_ || !other.state_) return false;
  // The stored text of a manifest is the one its value gives.
  if (state_->text() && other.state_->text()) return *state_->text() == *other.state_->text();
  // Otherwise the values are compared, which first parses any manifest that is still kept as text.
  return **this == *other;
}

JResult<Manifest> read_manifest(Deserializer& de) {
  Manifest out;
  if (auto r = read_json(de, out); !r) return support::fail(std::move(r.error()));
  return out;
}

JResult<Manifest> deserialize_manifest(support::ByteReader& input) {
  std::string text;
  // A failure to read the stream is wrapped as a JSON I/O error, so every failure here has one
  // error type.
  if (auto r = support::read_to_end(input, text); !r) {
    return support::fail(json::Error::io(std::move(r.error())));
  }
  return json::from_text<Manifest>(text, read_manifest);
}

JResult<std::optional<Manifest>> read_distro_manifest(Deserializer& de) {
  return de.read_optional<Manifest>(read_manifest);
}

void write_distro_manifest_json(json::Writer& writer, const std::optional<Manifest>& manifest) {
  writer.key("distro_manifest");
  json::Codec<std::optional<Manifest>>::write(writer, manifest);
}

support::Result<Manifest, DeltaError> read_delta_manifest(const std::filesystem::path& path) {
  auto file = support::FileReader::open(path.string());
  if (!file) return support::fail(DeltaError::io(std::move(file.error())));
  // decoded borrows file and archive borrows decoded; declaring them in this order keeps each one
  // alive for as long as the next uses it.
  BrotliReader decoded(*file, BrotliReader::kDefaultBufferSize);
  TarReader archive(decoded);
  auto first = archive.next();
  if (!first) return support::fail(DeltaError::io(std::move(first.error())));
  // A null member means the archive has no members, which also counts as a missing manifest.
  if (*first == nullptr || !same_path((*first)->path(), kManifestMember)) {
    return support::fail(DeltaError::missing_manifest());
  }
  return read_manifest_member(**first);
}

support::Result<Manifest, DeltaError> read_manifest_member(TarMember& member) {
  // The size comes from the member's header, so an oversized manifest is refused before any of its
  // body is read.
  if (member.size() > kMaxManifestMember) {
    return support::fail(DeltaError::invalid_format(invalid_format::kManifestTooLarge));
  }
  auto manifest = deserialize_manifest(member.body());
  if (!manifest) return support::fail(DeltaError::json(std::move(manifest.error())));
  return std::move(*manifest);
}

}  // namespace delta_update
