// Writes the seed corpora of the fuzz targets: seed_corpus OUT_DIR makes
// OUT_DIR/<target>/ for each target with a few small, valid and nearly
// valid inputs built with the test-support package builder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "fuzz/fixed_inputs.hpp"
#include "tests/support/bsdiff_stream.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using tests::support::PackageDescription;
using tests::support::TarHeader;
using tests::support::TarWriter;

// Creating a Corpus makes root/target with any missing parent directories. add writes each seed to
// its own file named seed-N, with N counting from 0 in the order of the add calls.
class Corpus {
 public:
  Corpus(const fs::path& root, std::string_view target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void add(std::string_view bytes) {
    tests::support::write_file(dir_ / ("seed-" + std::to_string(count_++)), bytes);
  }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Looks a path up in the fixed old tree by exact match and returns its body, or a symlink's
// target. An unknown path gives an empty string, the same as share/empty.
std::string file_of(std::string_view path) {
  for (const auto& file : fuzz::old_tree()) {
    if (file.path == path) return file.body;
  }
  return {};
}

// Cuts the tar into consecutive pieces of piece_size bytes, the last one possibly shorter. A
// 2500-byte tar with 1024-byte pieces gives pieces of 1024, 1024 and 452 bytes, and an empty tar
// gives no pieces.
std::string indexed(std::string_view tar, std::uint8_t window_bits, std::size_t piece_size,
                    int quality) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < tar.size(); at += piece_size) {
    pieces.emplace_back(tar.substr(at, piece_size));
  }
  return delta_update::indexed_test::make_container(pieces, window_bits, quality).bytes();
}

// Packages against the fixed old tree, as archives.
std::vector<std::string> package_archives() {
  std::vector<std::string> out;
  const std::string tool = file_of("bin/tool");
  std::string new_tool = tool;
  // Overwrites the 40 bytes at offset 100 and appends a tail, so the new tool keeps most of the
  // old bytes and gives the bsdiff entry below something to diff.
  new_tool.replace(100, 40, "patched bytes in the middle of the tool..");
  new_tool += "tail";

  // Only new, directory and symlink entries.
  out.push_back(PackageDescription()
                    .add_new("readme.txt", "Quillar new readme\n")
                    .add_new("bin/tool", new_tool, 0755)
                    .add_directory("share")
                    .add_new("share/empty", "")
                    .add_symlink("lib/current", "data.bin")
                    .add_new("lib/data.bin", "data\n")
                    .tar());
  // Mixes entry kinds: unchanged files, a bsdiff of the tool from old to new bytes, a deletion and
  // a path the old tree lacks.
  out.push_back(PackageDescription()
                    .add_existing("readme.txt", file_of("readme.txt"))
                    .add_existing("lib/data.bin", file_of("lib/data.bin"))
                    .add_bsdiff("bin/tool", tool, new_tool, 0755)
                    .add_deleted("share/empty")
                    .add_new("docs/notes.txt", "notes\n")
                    .tar());
  // indexed_seeds uses archives 0, 1 and 3 only, so this one and the long-name archive reach only
  // the tar and apply corpora.
  out.push_back(PackageDescription()
                    .add_zucchini("lib/data.bin", file_of("lib/data.bin"), "new data", "zpatch")
                    .add_existing("bin/tool", tool)
                    .tar());
  // Hostile shapes: a member through a link, a parent component, a long name.
  PackageDescription hostile;
  // A symlink that climbs three levels, an entry and a member body reached through it, and an
  // entry whose path starts with a parent component.
  hostile.add_symlink("up", "../../..").entry("up/escape", R"({"New":{"Sha256":"00"}})");
  hostile.members().file("files/up/escape", "escaped\n");
  hostile.entry("../outside", R"({"New":{"Sha256":"00"}})");
  out.push_back(hostile.tar());
  PackageDescription long_names;
  // A 120-character directory name is longer than the 100-byte name field of a plain tar header,
  // and the 150-character member name is written with a pax record.
  long_names.add_new(std::string(120, 'd') + "/file", "long\n");
  long_names.members().file("files/" + std::string(150, 'p'), "pax\n", 0644,
                            tests::support::LongName::Pax);
  out.push_back(long_names.tar());
  return out;
}

// Each package archive goes in as it is, followed by two raw tars. The first packs unusual
// headers: a non-numeric mode, GNU long-link and pax records, link members, GNU magic and a wrong
// checksum. The second is a directory with a 1500-byte file whose body spans three 512-byte
// blocks.
void tar_seeds(Corpus& corpus, const std::vector<std::string>& archives) {
  for (const auto& archive : archives) corpus.add(archive);
  TarWriter odd;
  odd.member(TarHeader{.name = "bad-mode", .raw_mode = std::string("zz")}, "x")
      .gnu_long_link(std::string(200, 'k'))
      .symlink("link", "target")
      .hard_link("hard", "link")
      .pax({{"path", "pax/path"}, {"linkpath", "pax/link"}})
      .member(TarHeader{.name = "gnu", .type_flag = '0', .gnu_magic = true}, "gnu body")
      .member(TarHeader{.name = "sum", .bad_checksum = true}, "y")
      .finish();
  corpus.add(odd.bytes());
  corpus.add(TarWriter().directory("d").file("d/f", std::string(1500, 'f')).bytes());
}

// Each container gets its own window size, piece size and quality. One is built from an empty
// input, which has no pieces, and one holds 3000 fixed bytes at the kStored quality.
void indexed_seeds(Corpus& corpus, const std::vector<std::string>& archives) {
  corpus.add(indexed(archives[0], 22, 1024, 5));
  corpus.add(indexed(archives[1], 16, 4096, 1));
  corpus.add(indexed(archives[3], 10, 512, 0));
  corpus.add(indexed("", 24, 1, 5));
  corpus.add(indexed(fuzz::fixed_bytes(3000, 3), 18, 700, delta_update::indexed_test::kStored));
}

// Each archive is seeded twice, as a brotli stream and as an indexed container with 2048-byte
// pieces, so five archives give ten seeds.
void apply_seeds(Corpus& corpus, const std::vector<std::string>& archives) {
  for (const auto& archive : archives) {
    corpus.add(tests::support::brotli_compress(archive, 5));
    corpus.add(indexed(archive, 22, 2048, 5));
  }
}

void bsdiff_seeds(Corpus& corpus) {
  const std::string old = fuzz::bsdiff_old_file();
  // Writes the new length as 8 little-endian bytes, the layout the bsdiff target reads from the
  // start of its input.
  auto with_length = [](std::uint64_t length, std::string_view stream) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    out.append(stream);
    return out;
  };
  // The new file is the first 9000 old bytes with byte 10 flipped and 8 bytes appended, 9008 bytes
  // in all.
  std::string changed = old.substr(0, 9000);
  changed[10] ^= 0x55;
  changed += "appended";
  corpus.add(with_length(changed.size(), tests::support::simple_bsdiff_patch(old, changed)));
  // Steps that jump back and forth across the reader's window.
  std::string steps;
  steps += tests::support::encode_bsdiff_step(std::string(100, '\0'), "xy", 9000);
  steps += tests::support::encode_bsdiff_step(std::string(50, '\1'), "", -9100);
  steps += tests::support::encode_bsdiff_step(std::string(10, '\0'), "end", 0);
  // The steps write 100 + 2 + 50 + 0 + 10 + 3 = 165 bytes, the length given here.
  corpus.add(with_length(165, steps));
  corpus.add(with_length(0, ""));
  // A single step with no diff bytes, whose 4 extra bytes are the whole new file, followed by a
  // seek of -1.
  corpus.add(with_length(4, tests::support::encode_bsdiff_step("", "abcd", -1)));
}

// Both manifest versions get one entry of each kind. Three hand-written texts follow: an extra
// member with an array value, an array at the top level, and a Bsdiff entry written as a
// four-element array.
void package_manifest_seeds(Corpus& corpus) {
  for (std::uint32_t version : {1u, 7u}) {
    corpus.add(PackageDescription(version)
                   .add_new("a", "x")
                   .add_existing("b/c", "y")
                   .add_bsdiff("d", "old", "new")
                   .add_zucchini("e", "old", "new", "p")
                   .add_symlink("f", "a")
                   .add_deleted("g")
                   .manifest_json());
  }
  corpus.add(R"({"files":{},"manifest_version":3,"comment":[1,2]})");
  corpus.add(R"([1,{"a":"Deleted","b":{"Deleted":null}}])");
  corpus.add(
      R"({"manifest_version":1,"files":{"p":{"Bsdiff":[{"Sha256":"a"},{"Sha256":"b"},{"Sha256":"c"},9]}}})");
}

// One manifest with full and delta host updates plus a module with its own updates and a required
// list, and one default manifest with nothing filled in.
void update_manifest_seeds(Corpus& corpus) {
  using namespace updater_client;
  Manifest manifest;
  manifest.host_updates.full = {{1, 2, 3}, std::string(64, 'a'), 10, "https://example.test/full"};
  manifest.host_updates.deltas.push_back({{1, 2, 3}, "cd", std::nullopt, "https://example.test/d"});
  ModuleUpdates voice;
  voice.full = {{1, 2, 3}, 4, "ef", 5, "https://example.test/voice"};
  voice.deltas.push_back({{1, 2, 3}, 3, "01", 2, "https://example.test/voice-d"});
  manifest.host_updates.modules["voice"] = voice;
  manifest.host_updates.required_modules = {"voice"};
  manifest.metadata_version = 2;
  manifest.required_update = true;
  corpus.add(manifest_to_json(manifest));
  corpus.add(manifest_to_json(Manifest{}));
}

void install_records_seeds(Corpus& corpus) {
  using namespace updater_client;
  const std::string manifest_json =
      PackageDescription().add_new("a", "x").add_deleted("b").add_symlink("c", "a").manifest_json();
  support::MemoryReader manifest_reader(manifest_json);
  auto manifest = delta_update::deserialize_manifest(manifest_reader);
  // A manifest the reader rejects would leave the hosts below without one, so the generator stops
  // instead.
  if (!manifest) std::abort();

  // The first host has one module pending install without a manifest and one pending delete with
  // it. The second host copies it with a newer version, a pending state and no modules.
  Host host;
  host.host_version = {{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64},
                       {1, 2, 3}};
  host.install_state = InstallState::Installed;
  host.staging_complete = true;
  host.distro_manifest = *manifest;
  host.modules.push_back(
      {{{host.host_version, "voice"}, 4}, std::nullopt, InstallState::PendingInstall});
  host.modules.push_back(
      {{{host.host_version, "spell"}, 1}, *manifest, InstallState::PendingDelete});
  Host second = host;
  second.host_version.version = {1, 3, 0};
  second.install_state = InstallState::PendingInstall;
  second.modules.clear();
  corpus.add(hosts_to_json({}));
  corpus.add(hosts_to_json({host}));
  corpus.add(hosts_to_json({host, second}));
}

}  // namespace

// Takes exactly one argument, the output root. The archives are built once and shared by the tar,
// indexed_brotli and apply corpora.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 1;
  }
  const fs::path root = argv[1];
  const auto archives = package_archives();
  Corpus tar(root, "tar");
  tar_seeds(tar, archives);
  Corpus indexed_corpus(root, "indexed_brotli");
  indexed_seeds(indexed_corpus, archives);
  Corpus apply(root, "apply");
  apply_seeds(apply, archives);
  Corpus bsdiff(root, "bsdiff");
  bsdiff_seeds(bsdiff);
  Corpus package_manifest(root, "package_manifest");
  package_manifest_seeds(package_manifest);
  Corpus update_manifest(root, "update_manifest");
  update_manifest_seeds(update_manifest);
  Corpus install_records(root, "install_records");
  install_records_seeds(install_records);
  return 0;
}
