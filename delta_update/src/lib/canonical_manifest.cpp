/*
 * Reads the manifest text that write_json gives by matching its exact bytes, with no general JSON
 * parsing: manifest_version comes first, then files, whose keys must come in strictly ascending
 * byte order. ManifestText walks the text once. With an output manifest it builds each entry and
 * moves it into the map; without one it only checks, reading every string into scratch_. Any
 * mismatch returns false at once, leaving whatever was already built in place.
 */
#include "delta_update/src/lib/canonical_manifest.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace delta_update {

using support::json::CanonicalText;

namespace {

// Reads into the manifest it is given, or, without one, only checks; the
// check reads every string into one scratch buffer.
class ManifestText {
 public:
  ManifestText(CanonicalText& in, Manifest* out) : in_(in), out_(out) {}

  bool read() {
    std::uint64_t version = 0;
    if (!in_.literal("{\"manifest_version\":") ||
        !in_.unsigned_number(std::numeric_limits<std::uint32_t>::max(), version) ||
        !in_.literal(",\"files\":{"))
      return false;
    if (out_ != nullptr) {
      out_->manifest_version = static_cast<std::uint32_t>(version);
      // Cleared so that a reused manifest ends up holding only this text's entries.
      out_->files.clear();
    }
    std::string path;
    std::string previous_path;  // when checking
    // A view into stable storage, either the map's key or previous_path, because path itself is
    // moved or swapped away every round.
    std::string_view previous;  // the path of the last entry
    ManifestEntry entry;
    for (bool first = true; !in_.literal("}"); first = false) {
      if (!first && !in_.literal(",")) return false;
      // The strict less-than refuses both a repeated path and one out of order: "b" after "a"
      // passes, while "a" after "a" or after "b" fails.
      if (!in_.string(path) || (!first && !(previous < path))) return false;
      if (!in_.literal(":") || !read_entry(out_ != nullptr ? &entry : nullptr)) return false;
      if (out_ != nullptr) {
        // The ordering check rules out duplicates, so emplace always inserts. Keys of an
        // unordered_map keep their address across rehashing, so previous stays valid.
        previous = out_->files.emplace(std::move(path), std::move(entry)).first->first;
      } else {
        // Swapping keeps the last path's bytes in previous_path, which previous views, while path
        // is reused to read the next key.
        previous_path.swap(path);
        previous = previous_path;
      }
    }
    // Closes the whole object; whether any text follows it is left to the caller.
    return in_.literal("}");
  }

 private:
  bool read_string(std::string* out) { return in_.string(out != nullptr ? *out : scratch_); }

  bool read_hash(FileHash* out) {
    // The kind is set before the text is read, since Sha256 is the only kind there is.
    if (out != nullptr) out->kind = FileHash::Kind::Sha256;
    return in_.literal("{\"Sha256\":") && read_string(out != nullptr ? &out->text : nullptr) &&
           in_.literal("}");
  }

  bool read_patch(ManifestPatch* out) {
    std::uint64_t length = 0;
    if (!in_.literal("{\"src_hash\":") || !read_hash(out ? &out->src_hash : nullptr) ||
        !in_.literal(",\"delta_hash\":") || !read_hash(out ? &out->delta_hash : nullptr) ||
        !in_.literal(",\"hash\":") || !read_hash(out ? &out->hash : nullptr) ||
        !in_.literal(",\"length\":") ||
        !in_.unsigned_number(std::numeric_limits<std::uint64_t>::max(), length) ||
        !in_.literal("}"))
      return false;
    // The length is stored only once the whole patch has matched.
    if (out != nullptr) out->length = length;
    return true;
  }

  // The payload of `Alternative` at `member`, read by `read`.
  template <class Alternative, class Payload, class Read>
  bool read_payload(Payload Alternative::*member, Read read, ManifestEntry* out) {
    // When only checking, null is passed down so that nothing is built.
    if (out == nullptr) return (this->*read)(nullptr);
    Alternative alternative;
    // The payload is read into a fresh alternative and assigned to the entry only on success.
    if (!(this->*read)(&(alternative.*member))) return false;
    *out = std::move(alternative);
    return true;
  }

  bool read_entry(ManifestEntry* out) {
    // The payload-free alternative is a bare string; every other one is an object with a single
    // key.
    if (in_.literal("\"Deleted\"")) {
      if (out != nullptr) *out = ManifestEntry::Deleted{};
      return true;
    }
    bool read = false;
    if (in_.literal("{\"New\":")) {
      read = read_payload(&ManifestEntry::New::hash, &ManifestText::read_hash, out);
    } else if (in_.literal("{\"Existing\":")) {
      read = read_payload(&ManifestEntry::Existing::hash, &ManifestText::read_hash, out);
    } else if (in_.literal("{\"Zucchini\":")) {
      read = read_payload(&ManifestEntry::Zucchini::patch, &ManifestText::read_patch, out);
    } else if (in_.literal("{\"Bsdiff\":")) {
      read = read_payload(&ManifestEntry::Bsdiff::patch, &ManifestText::read_patch, out);
    } else if (in_.literal("{\"Link\":")) {
      read = read_payload(&ManifestEntry::Link::target, &ManifestText::read_string, out);
    }
    // read stays false for an unknown tag; the literal then closes the single-key object.
    return read && in_.literal("}");
  }

  CanonicalText& in_;
  Manifest* out_;
  std::string scratch_;
};

}  // namespace

bool read_canonical_manifest(CanonicalText& in, Manifest& out) {
  return ManifestText(in, &out).read();
}

bool skip_canonical_manifest(CanonicalText& in) { return ManifestText(in, nullptr).read(); }

}  // namespace delta_update
