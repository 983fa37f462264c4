/*
 * Tests the fast path for manifest text: read_canonical_manifest and skip_canonical_manifest
 * accept only the exact text that write_json produces, and anything else is left to the general
 * reader. SharedManifest can keep a manifest as its stored text and read it on first use. The
 * tests check the round trip through the writer, the refusal of near-canonical forms, equality
 * between kept and built manifests, and that a single read is shared across threads.
 */
#include "delta_update/src/lib/canonical_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace delta_update {
namespace {

namespace json = support::json;
using support::json::CanonicalText;

std::string written(const Manifest& manifest) {
  std::string text;
  json::Writer writer(text);
  write_json(writer, manifest);
  return text;
}

// The argument is repeated 64 times to make the hex text of a SHA-256 hash.
FileHash hash(char digit) { return FileHash::sha256(std::string(64, digit)); }

// Every kind of entry, paths that sort by their bytes, texts with escapes.
Manifest every_kind() {
  Manifest manifest;
  // The largest 32-bit version and the largest 64-bit length test both ends of the number reading.
  manifest.manifest_version = 4294967295u;
  ManifestPatch patch{hash('1'), hash('2'), hash('3'), 18446744073709551615u};
  // By bytes the keys sort as "", "A", "a-b", "a/b", "a0", "b", then the non-ASCII one, because
  // '-', '/' and '0' are 0x2D, 0x2F and 0x30. The empty key and the key with a control byte and a
  // backslash test the escapes.
  manifest.files.emplace("b", ManifestEntry{ManifestEntry::Deleted{}});
  manifest.files.emplace("a/b", ManifestEntry{ManifestEntry::New{hash('a')}});
  manifest.files.emplace("a-b", ManifestEntry{ManifestEntry::Existing{hash('b')}});
  manifest.files.emplace("A", ManifestEntry{ManifestEntry::Zucchini{patch}});
  manifest.files.emplace("a0", ManifestEntry{ManifestEntry::Bsdiff{patch}});
  manifest.files.emplace("lib/link", ManifestEntry{ManifestEntry::Link{"../x \"y\"\n\t"}});
  manifest.files.emplace("", ManifestEntry{ManifestEntry::New{FileHash::sha256("UPPER")}});
  manifest.files.emplace("caf\xc3\xa9/\x01\\", ManifestEntry{ManifestEntry::Deleted{}});
  return manifest;
}

// What both readers make of a text.
struct Outcome {
  bool read = false;
  bool skipped = false;
  Manifest manifest;
};
// A read counts only if the reader also used up all of the text, so anything after a valid
// manifest counts as a refusal.
Outcome read_both(const std::string& text) {
  Outcome out;
  CanonicalText in(text);
  out.read = read_canonical_manifest(in, out.manifest) && in.at_end();
  CanonicalText skip(text);
  out.skipped = skip_canonical_manifest(skip) && skip.at_end();
  return out;
}

TEST(CanonicalManifest, ReadsWhatTheWriterWrites) {
  Manifest many;
  many.manifest_version = 1;
  for (int i = 0; i < 500; ++i) {
    many.files.emplace("d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                       ManifestEntry{ManifestEntry::New{hash('0' + i % 10)}});
  }
  // A manifest with no files is included as well.
  for (const Manifest& manifest : {every_kind(), many, Manifest{3, {}}}) {
    const std::string text = written(manifest);
    const Outcome outcome = read_both(text);
    EXPECT_TRUE(outcome.read) << text;
    EXPECT_TRUE(outcome.skipped) << text;
    EXPECT_EQ(outcome.manifest, manifest) << text;
    // Writing the manifest that was read gives back the same bytes.
    EXPECT_EQ(written(outcome.manifest), text);
  }
}

// Each text reads (or fails) with the general reader, but is not what the
// writer writes for what it holds: both fast readers refuse it, and so leave
// it to the general reader.
TEST(CanonicalManifest, RefusesEveryOtherForm) {
  // h is a short hash that stays the same in every case. patch is left open, so each case adds its
  // own "length" field and closing braces.
  const std::string h = R"({"Sha256":"aa"})";
  const std::string patch = R"({"src_hash":)" + h + R"(,"delta_hash":)" + h + R"(,"hash":)" + h;
  // Each text differs from canonical output in one way: trailing bytes, whitespace, field order,
  // an extra field, a wrong number form or range, unsorted or duplicate keys, stray commas, the
  // wrong shape of a variant, escapes the writer never produces, or a truncated text.
  const std::string texts[] = {
      R"({"manifest_version":1,"files":{"a":"Deleted"}} )",
      R"({"manifest_version":1,"files":{"a":"Deleted"}}x)",
      R"({"manifest_version":1, "files":{}})",
      R"({"files":{},"manifest_version":1})",
      R"({"manifest_version":1,"files":{},"note":1})",
      R"([1,{}])",
      R"({"manifest_version":01,"files":{}})",
      R"({"manifest_version":1.0,"files":{}})",
      R"({"manifest_version":4294967296,"files":{}})",
      R"({"manifest_version":1,"files":{"b":"Deleted","a":"Deleted"}})",
      R"({"manifest_version":1,"files":{"a":"Deleted","a":{"New":)" + h + "}}}",
      R"({"manifest_version":1,"files":{"a":"Deleted",}})",
      R"({"manifest_version":1,"files":{,"a":"Deleted"}})",
      R"({"manifest_version":1,"files":{"a":{"Deleted":null}}})",
      R"({"manifest_version":1,"files":{"a":"New"}})",
      R"({"manifest_version":1,"files":{"a":{"New":{"Sha256":"aa","x":1}}}})",
      R"({"manifest_version":1,"files":{"a":"Deleted""b":"Deleted"}})",
      R"({"manifest_version":1,"files":{"a":{"New":)" + h + R"(,"Existing":)" + h + "}}}",
      R"({"manifest_version":1,"files":{"a":{"Bsdiff":)" + patch + R"(,"length":007}}}})",
      R"({"manifest_version":1,"files":{"a":{"Bsdiff":)" + patch + R"(}}}})",
      R"({"manifest_version":1,"files":{"a":{"Zucchini":{"delta_hash":)" + h + R"(,"src_hash":)" +
          h + R"(,"hash":)" + h + R"(,"length":1}}}})",
      R"({"manifest_version":1,"files":{"a":{"Link":"\/x"}}})",
      R"({"manifest_version":1,"files":{"\u0061":"Deleted"}})",
      R"({"manifest_version":1,"files":{"a":{"Foo":)" + h + "}}}",
      R"({"manifest_version":1,"files":{"a":"Deleted"})",
      "null",
  };
  for (const auto& text : texts) {
    const Outcome outcome = read_both(text);
    EXPECT_FALSE(outcome.read) << text;
    EXPECT_FALSE(outcome.skipped) << text;
  }
}

// A manifest kept as its stored text reads as the general reader reads that
// text, compares by value with any other, and is written back as the text.
TEST(CanonicalManifest, KeptAsItsTextUntilLookedAt) {
  const Manifest manifest = every_kind();
  const std::string text = written(manifest);
  // Built from text, the manifest has not been read yet. It can be compared and written without
  // being read.
  const SharedManifest kept = SharedManifest::from_stored_text(text);
  ASSERT_TRUE(kept);
  ASSERT_NE(kept.stored_text(), nullptr);
  EXPECT_EQ(*kept.stored_text(), text);
  // A manifest built from a value has no stored text.
  EXPECT_EQ(SharedManifest(manifest).stored_text(), nullptr);

  // Equality is checked in both directions, between a kept manifest and a built one.
  EXPECT_EQ(kept, SharedManifest(manifest));
  EXPECT_EQ(SharedManifest(manifest), kept);
  EXPECT_EQ(kept, SharedManifest::from_stored_text(text));
  Manifest other = manifest;
  other.files.erase("b");
  EXPECT_NE(kept, SharedManifest(other));
  EXPECT_NE(kept, SharedManifest::from_stored_text(written(other)));
  EXPECT_NE(kept, SharedManifest());

  std::string record;
  json::Writer writer(record);
  json::Codec<SharedManifest>::write(writer, kept);
  // The codec writes the stored text byte for byte.
  EXPECT_EQ(record, text);

  auto general = json::from_text<Manifest>(text, read_manifest);
  ASSERT_TRUE(general) << general.error().display();
  // Looking inside the kept manifest gives what the general reader makes of the same text.
  EXPECT_EQ(*kept, *general);
}

// The first look reads the text once, whichever of several threads looks.
TEST(CanonicalManifest, KeptManifestIsReadOnceForAllThreads) {
  const SharedManifest kept = SharedManifest::from_stored_text(written(every_kind()));
  std::vector<const Manifest*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread dereferences the same kept manifest and records the address it gets.
  for (auto& slot : seen) threads.emplace_back([&kept, &slot] { slot = &*kept; });
  for (auto& thread : threads) thread.join();
  for (const Manifest* manifest : seen) {
    // The same address for every thread means that a single Manifest was built.
    ASSERT_EQ(manifest, seen.front());
  }
  EXPECT_EQ(*seen.front(), every_kind());
}

}  // namespace
}  // namespace delta_update
