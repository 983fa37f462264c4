/*
 * Tests `read_delta_manifest`, which reads a brotli-compressed tar package and parses the manifest
 * from its first member, but only when that member's path is delta_manifest.json component by
 * component. The fixture compresses each built archive into a temporary file before reading it.
 * `outcome` turns the result into one string: the DeltaError's debug text, or the manifest's
 * version and file count.
 */
#include <gtest/gtest.h>

#include <string>

#include "delta_update/src/lib/manifest.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

using tests::support::brotli_compress;
using tests::support::LongName;
using tests::support::TarHeader;
using tests::support::TarWriter;

constexpr std::string_view kManifest =
    R"({"manifest_version":2,"files":{"a":{"New":{"Sha256":"00"}}}})";

// Each test gets its own temporary directory, so every package path is fresh.
class ReadDeltaManifest : public ::testing::Test {
 protected:
  // Writes the archive as a plain brotli package and reads its manifest.
  support::Result<Manifest, DeltaError> read(const TarWriter& archive) {
    // Every call writes the same file name, replacing the previous package.
    const auto path = dir_ / "package";
    tests::support::write_file(path, brotli_compress(archive.bytes()));
    return read_delta_manifest(path);
  }

  // Success and failure become one comparable string, e.g. "version 2, 1 files".
  static std::string outcome(const support::Result<Manifest, DeltaError>& result) {
    if (!result) return result.error().debug();
    return "version " + std::to_string(result->manifest_version) + ", " +
           std::to_string(result->files.size()) + " files";
  }

  tests::support::TempDir dir_;
};

TEST_F(ReadDeltaManifest, ReadsTheFirstMember) {
  TarWriter archive;
  archive.file("delta_manifest.json", kManifest).file("files/a", "x").finish();
  const auto manifest = read(archive);
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->files.at("a"), ManifestEntry{ManifestEntry::New{FileHash::sha256("00")}});
}

// Each row builds an archive, reads it through the fixture and compares the outcome. The row's
// name is shown on a mismatch.
TEST_F(ReadDeltaManifest, OutcomesByArchive) {
  struct Case {
    std::string_view name;
    TarWriter archive;
    std::string_view outcome;
  };
  // Repeats "/." until the tail reaches 120 characters. The full name then no longer fits the
  // 100-byte ustar name field, yet it still compares equal to delta_manifest.json because trailing
  // "." components are dropped.
  const std::string long_tail = [] {
    std::string s;
    while (s.size() < 120) s += "/.";
    return s;
  }();
  const std::string long_manifest_path = "delta_manifest.json" + long_tail;
  // Its name is replaced by the long name or pax path that comes before it, so only the extension
  // record names the manifest.
  TarHeader placeholder;
  placeholder.name = "placeholder";
  // The header names the manifest, but a preceding long name or pax path takes its place, so the
  // member is not the manifest.
  TarHeader short_name;
  short_name.name = "delta_manifest.json";

  std::vector<Case> cases;
  cases.push_back({"empty archive", TarWriter().finish(), "MissingManifest"});
  // Without finish() not even end blocks are written, so the package decompresses to nothing.
  cases.push_back({"no bytes at all", TarWriter(), "MissingManifest"});
  // Only the first member counts; a manifest further on is never looked at.
  cases.push_back({"another first member",
                   TarWriter().file("files/a", "x").file("delta_manifest.json", kManifest).finish(),
                   "MissingManifest"});
  // "./" adds a "." component, so the name does not match.
  cases.push_back({"leading ./", TarWriter().file("./delta_manifest.json", kManifest).finish(),
                   "MissingManifest"});
  cases.push_back({"trailing and doubled slashes",
                   TarWriter().file("delta_manifest.json//", kManifest).finish(),
                   "version 2, 1 files"});
  cases.push_back({"manifest that fails to parse",
                   TarWriter().file("delta_manifest.json", R"({"manifest_version":1234})").finish(),
                   R"(Json(Error("missing field `files`", line: 1, column: 25)))"});
  cases.push_back(
      {"GNU long name",
       TarWriter().gnu_long_name(long_manifest_path).member(placeholder, kManifest).finish(),
       "version 2, 1 files"});
  cases.push_back(
      {"pax path",
       TarWriter().pax({{"path", long_manifest_path}}).member(placeholder, kManifest).finish(),
       "version 2, 1 files"});
  cases.push_back({"GNU long name that is not the manifest",
                   TarWriter()
                       .gnu_long_name("files/" + std::string(120, 'x'))
                       .member(short_name, kManifest)
                       .finish(),
                   "MissingManifest"});
  cases.push_back({"pax path that is not the manifest",
                   TarWriter()
                       .pax({{"path", "files/" + std::string(120, 'x')}})
                       .member(short_name, kManifest)
                       .finish(),
                   "MissingManifest"});
  // Refused by its header, before its body (here far shorter) is read.
  TarHeader huge = short_name;
  huge.size = kMaxManifestMember + 1;
  cases.push_back({"manifest member over 64 MiB", TarWriter().member(huge, kManifest).finish(),
                   R"(InvalidFormat("unexpected file in archive: manifest larger than 64 MiB"))"});
  TarHeader largest = short_name;
  // A header claiming exactly the limit passes the size check. The parser then reads past the
  // 60-character manifest into the archive bytes that follow it, and the first of them, at column
  // 61, is reported as trailing characters.
  largest.size = kMaxManifestMember;
  cases.push_back({"manifest member of 64 MiB is read",
                   TarWriter().member(largest, kManifest).finish(),
                   R"(Json(Error("trailing characters", line: 1, column: 61)))"});
  TarHeader broken = short_name;
  // Only the checksum is broken, and the failure comes back as an I/O error.
  broken.bad_checksum = true;
  cases.push_back({"broken first header", TarWriter().member(broken, kManifest).finish(),
                   R"(Io(Custom { kind: Other, error: "archive header checksum mismatch" }))"});

  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read(c.archive)), c.outcome) << c.name;
  }
}

// 600 bytes of 0xFF are not a brotli stream, so decompression fails before any tar header is read.
TEST_F(ReadDeltaManifest, NotBrotliIsAnIoError) {
  const auto path = dir_ / "package";
  tests::support::write_file(path, std::string(600, '\xff'));
  EXPECT_EQ(outcome(read_delta_manifest(path)),
            R"(Io(Custom { kind: InvalidData, error: "Invalid Data" }))");
}

// The OS error from opening the file is passed on as is.
TEST_F(ReadDeltaManifest, MissingFileIsAnIoError) {
  EXPECT_EQ(outcome(read_delta_manifest(dir_ / "absent")),
            R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");
}

TEST_F(ReadDeltaManifest, DecodingErrorInsideTheManifestIsAJsonError) {
  // A manifest large enough that the stream breaks off inside its body.
  std::string manifest = R"({"manifest_version":1,"files":{)";
  // 20000 entries make the compressed package large enough that cutting it in half stops the
  // stream inside the manifest.
  for (int i = 0; i < 20000; ++i) {
    manifest += "\"dir/" + std::to_string(i * 7919) + "\":{\"New\":{\"Sha256\":\"" +
                std::to_string(i * 104729) + "\"}},";
  }
  manifest += R"("end":"Deleted"}})";
  TarWriter archive;
  archive.file("delta_manifest.json", manifest).finish();
  std::string package = brotli_compress(archive.bytes());
  package.resize(package.size() / 2);
  const auto path = dir_ / "package";
  tests::support::write_file(path, package);
  EXPECT_EQ(outcome(read_delta_manifest(path)),
            R"(Json(Error("Invalid Data", line: 0, column: 0)))");
}

// Reading stops once the first member has been parsed, so later headers are never checked.
TEST_F(ReadDeltaManifest, TheRestOfTheArchiveIsNotRead) {
  // A broken header after the manifest does not matter.
  TarHeader broken;
  broken.name = "files/a";
  broken.bad_checksum = true;
  TarWriter archive;
  archive.file("delta_manifest.json", kManifest).member(broken, "x").finish();
  EXPECT_EQ(outcome(read(archive)), "version 2, 1 files");
}

}  // namespace
}  // namespace delta_update
