/*
 * Reads and writes the delta manifest JSON, which maps each path to an entry marking it deleted,
 * new, existing, patched in one of two formats, or a link. Readers pass spec tables to the support
 * JSON Deserializer, whose read_record calls back with a field index in table order and whose
 * read_enum calls back with a variant index; the callbacks fill the output in place. Writing
 * visits each entry with EntryWriter, emitting paths in sorted order. read_delta_manifest opens a
 * brotli-compressed tar whose first member must be the manifest.
 */
#include "delta_update/src/manifest.hpp"

#include <map>

#include "delta_update/src/brotli_reader.hpp"
#include "delta_update/src/path.hpp"
#include "delta_update/src/tar.hpp"

namespace delta_update {

namespace {

namespace json = support::json;
using json::Deserializer;
using json::JResult;

constexpr std::string_view kManifestMember = "delta_manifest.json";

// read_manifest relies on this order: index 0 is the version and index 1 is the files map.
constexpr json::FieldSpec kManifestFields[] = {{"manifest_version"}, {"files"}};
constexpr json::RecordSpec kManifestSpec{"Manifest", kManifestFields};

// read_patch relies on this order: indices 0 to 2 are the three hashes and index 3 is the length.
constexpr json::FieldSpec kPatchFields[] = {{"src_hash"}, {"delta_hash"}, {"hash"}, {"length"}};
constexpr json::RecordSpec kPatchSpec{"ManifestPatch", kPatchFields};

// A single variant, so read_file_hash ignores the index it is given.
constexpr json::VariantSpec kHashVariants[] = {{"Sha256", true}};
constexpr json::EnumSpec kHashSpec{"FileHash", kHashVariants};

// In the order of ManifestEntry::Variant.
constexpr json::VariantSpec kEntryVariants[] = {
    {"Deleted", false}, {"New", true},    {"Existing", true},
    {"Zucchini", true}, {"Bsdiff", true}, {"Link", true},
};
// Deleted, the only variant marked false, is the one read without a payload and written as a bare
// string.
constexpr json::EnumSpec kEntrySpec{"ManifestEntry", kEntryVariants};

JResult<FileHash> read_file_hash(Deserializer& de) {
  FileHash out;
  auto variant = de.read_enum(kHashSpec, [&](std::size_t, Deserializer& payload) -> JResult<void> {
    auto text = payload.read_string();
    if (!text) return support::fail(std::move(text.error()));
    out = FileHash::sha256(std::move(*text));
    return {};
  });
  if (!variant) return support::fail(std::move(variant.error()));
  return out;
}

JResult<ManifestPatch> read_patch(Deserializer& de) {
  ManifestPatch out;
  auto done =
      de.read_record(kPatchSpec, [&](std::size_t field, Deserializer& value) -> JResult<void> {
        // Field 3 is the only non-hash field, so every other index can be used as a position in
        // slots.
        if (field == 3) {
          auto length = value.read_u64();
          if (!length) return support::fail(std::move(length.error()));
          out.length = *length;
          return {};
        }
        auto hash = read_file_hash(value);
        if (!hash) return support::fail(std::move(hash.error()));
        // These slots follow the order of kPatchFields: field 0 is src_hash, 1 is delta_hash and 2
        // is hash.
        FileHash* slots[] = {&out.src_hash, &out.delta_hash, &out.hash};
        *slots[field] = std::move(*hash);
        return {};
      });
  if (!done) return support::fail(std::move(done.error()));
  return out;
}

// Variant numbers are positions in kEntryVariants. Any number not handled, Deleted included,
// returns success without touching out.
JResult<void> read_entry_payload(std::size_t variant, Deserializer& de, ManifestEntry& out) {
  switch (variant) {
    case 1:
    case 2: {
      auto hash = read_file_hash(de);
      if (!hash) return support::fail(std::move(hash.error()));
      if (variant == 1) {
        out = ManifestEntry::New{std::move(*hash)};
      } else {
        out = ManifestEntry::Existing{std::move(*hash)};
      }
      return {};
    }
    case 3:
    case 4: {
      auto patch = read_patch(de);
      if (!patch) return support::fail(std::move(patch.error()));
      if (variant == 3) {
        out = ManifestEntry::Zucchini{std::move(*patch)};
      } else {
        out = ManifestEntry::Bsdiff{std::move(*patch)};
      }
      return {};
    }
    case 5: {
      auto target = de.read_string();
      if (!target) return support::fail(std::move(target.error()));
      out = ManifestEntry::Link{std::move(*target)};
      return {};
    }
  }
  return {};
}

JResult<ManifestEntry> read_entry(Deserializer& de) {
  ManifestEntry out;
  auto variant = de.read_enum(kEntrySpec, [&](std::size_t v, Deserializer& payload) {
    return read_entry_payload(v, payload, out);
  });
  if (!variant) return support::fail(std::move(variant.error()));
  // Deleted carries no payload for read_entry_payload to set, so it is assigned here from the
  // variant index.
  if (*variant == 0) out = ManifestEntry::Deleted{};
  return out;
}

void write_hash(json::Writer& w, const FileHash& hash) {
  // Produces {"Sha256": text}, the form that read_file_hash accepts.
  w.begin_object().key("Sha256").string(hash.text).end_object();
}

void write_patch(json::Writer& w, const ManifestPatch& patch) {
  w.begin_object();
  w.key("src_hash");
  write_hash(w, patch.src_hash);
  w.key("delta_hash");
  write_hash(w, patch.delta_hash);
  w.key("hash");
  write_hash(w, patch.hash);
  w.key("length").unsigned_number(patch.length);
  w.end_object();
}

// Writes each entry as a one-key object named after its variant, except Deleted, which is a bare
// string; this is the form that read_entry parses.
struct EntryWriter {
  json::Writer& w;
  void operator()(const ManifestEntry::Deleted&) const { w.string("Deleted"); }
  void operator()(const ManifestEntry::New& e) const {
    w.begin_object().key("New");
    write_hash(w, e.hash);
    w.end_object();
  }
  void operator()(const ManifestEntry::Existing& e) const {
    w.begin_object().key("Existing");
    write_hash(w, e.hash);
    w.end_object();
  }
  void operator()(const ManifestEntry::Zucchini& e) const {
    w.begin_object().key("Zucchini");
    write_patch(w, e.patch);
    w.end_object();
  }
  void operator()(const ManifestEntry::Bsdiff& e) const {
    w.begin_object().key("Bsdiff");
    write_patch(w, e.patch);
    w.end_object();
  }
  void operator()(const ManifestEntry::Link& e) const {
    w.begin_object().key("Link").string(e.target).end_object();
  }
};

}  // namespace

JResult<Manifest> read_manifest(Deserializer& de) {
  Manifest out;
  auto done =
      de.read_record(kManifestSpec, [&](std::size_t field, Deserializer& value) -> JResult<void> {
        if (field == 0) {
          auto version = value.read_u32();
          if (!version) return support::fail(std::move(version.error()));
          out.manifest_version = *version;
          return {};
        }
        // "files" given twice is refused before this runs again, so the map
        // only ever holds the entries of one object.
        return value.read_map([&](std::string path, Deserializer& entry) -> JResult<void> {
          auto read = read_entry(entry);
          if (!read) return support::fail(std::move(read.error()));
          // insert_or_assign means a path repeated within the object keeps its last entry.
          out.files.insert_or_assign(std::move(path), std::move(*read));
          return {};
        });
      });
  if (!done) return support::fail(std::move(done.error()));
  return out;
}

JResult<Manifest> deserialize_manifest(support::ByteReader& input) {
  std::string text;
  // The whole input is read into memory before parsing; an I/O failure is wrapped as a JSON error.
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
  if (!manifest) {
    writer.null();
    return;
  }
  // std::string_view compares its bytes as unsigned values, which is the
  // order of the UTF-8 texts.
  std::map<std::string_view, const ManifestEntry*> sorted;
  // The map holds pointers into manifest->files, valid only while that manifest is unchanged.
  for (const auto& [path, entry] : manifest->files) sorted.emplace(path, &entry);
  writer.begin_object();
  writer.key("manifest_version").unsigned_number(manifest->manifest_version);
  writer.key("files").begin_object();
  for (const auto& [path, entry] : sorted) {
    writer.key(path);
    entry->visit(EntryWriter{writer});
  }
  writer.end_object();
  writer.end_object();
}

support::Result<Manifest, DeltaError> read_delta_manifest(const std::filesystem::path& path) {
  auto file = support::FileReader::open(path.string());
  if (!file) return support::fail(DeltaError::io(std::move(file.error())));
  BrotliReader decoded(*file, BrotliReader::kDefaultBufferSize);
  TarReader archive(decoded);
  auto first = archive.next();
  if (!first) return support::fail(DeltaError::io(std::move(first.error())));
  // Only the first member is examined: an empty archive, or a different first member, means the
  // manifest is missing.
  if (*first == nullptr || !same_path((*first)->path(), kManifestMember)) {
    return support::fail(DeltaError::missing_manifest());
  }
  // The member's body stops at the member's size, so the JSON ends where the member ends.
  auto manifest = deserialize_manifest((*first)->body());
  if (!manifest) return support::fail(DeltaError::json(std::move(manifest.error())));
  return std::move(*manifest);
}

}  // namespace delta_update
