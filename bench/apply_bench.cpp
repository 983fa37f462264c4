// The driver of bench/apply.sh:
//   apply_bench make-tree DIR            a deterministic tree of about 300 MB
//   apply_bench make-tar DIR OUT         a full package archive of the tree
//   apply_bench make-indexed IN OUT Q [CHUNK]
//                                        the archive as an indexed container at quality Q
//                                        in chunks of CHUNK bytes (default 1 MiB)
//   apply_bench apply PACKAGE OLD NEW    applies a package, as an install does

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/apply/apply.hpp"
#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"
#include "support/json.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"

namespace {

namespace fs = std::filesystem;

// The same window bits go into the container header and into every chunk's encoder.
constexpr std::uint8_t kWindowBits = 22;
// 1 MiB = 1,048,576 bytes.
constexpr std::size_t kChunkSize = 1 << 20;

int usage() {
  std::fputs(
      "usage: apply_bench make-tree DIR | make-tar DIR OUT | make-indexed IN OUT QUALITY [CHUNK] |"
      " apply PACKAGE OLD NEW\n",
      stderr);
  // Exit status 2 marks bad usage, apart from 1 for failures.
  return 2;
}

// splitmix64: fast and deterministic.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state moves by a fixed step on each call and the output mixes it, so one seed always
    // gives the same sequence.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives a value in [0, n); n must not be 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Word-like text (compresses well) or random bytes (does not).
std::string content(Random& random, std::size_t size, bool text) {
  // The longest word has 7 letters, so a word plus its separator adds at most 8 bytes.
  static constexpr std::string_view kWords[] = {
      "quillar", "update", "module", "host",   "package", "delta", "tree",   "file",
      "install", "window", "render", "buffer", "stream",  "chunk", "index",  "hash",
      "the",     "of",     "and",    "to",     "in",      "is",    "for",    "with",
      "struct",  "return", "const",  "void",   "int",     "auto",  "static", "inline"};
  std::string out;
  // The extra 16 bytes cover the last word or 8-byte block overshooting size.
  out.reserve(size + 16);
  if (text) {
    while (out.size() < size) {
      out += kWords[random.below(std::size(kWords))];
      // One separator in 12, on average, is a newline.
      out += random.below(12) == 0 ? '\n' : ' ';
    }
  } else {
    while (out.size() < size) {
      const std::uint64_t v = random.next();
      // The 8 bytes of the value are appended in host byte order.
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  // Trims the overshoot so the result is exactly size bytes.
  out.resize(size);
  return out;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so it is caught here too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 18,000 small files of 256 B to 16 KiB in 300 directories, and six large
// files of 25 MB; about 60% of the small files and half the large ones are
// text.
int make_tree(const fs::path& dir) {
  // The fixed seed makes the tree byte-identical on every run.
  Random random(20240601);
  std::uint64_t total = 0;
  for (int d = 0; d < 300; ++d) {
    const fs::path sub = dir / fmt::format("lib{:03}", d);
    fs::create_directories(sub);
    for (int f = 0; f < 60; ++f) {
      // The size is in [256, 16,383] bytes.
      const std::size_t size = 256 + random.below(16 * 1024 - 256);
      // Values 0 to 5 of 10 give text, so about 60% of files are text.
      const bool text = random.below(10) < 6;
      write_bytes(sub / fmt::format("part{:02}.{}", f, text ? "txt" : "bin"),
                  content(random, size, text));
      total += size;
    }
  }
  fs::create_directories(dir / "large");
  for (int i = 0; i < 6; ++i) {
    const std::size_t size = 25'000'000;
    // Even-numbered blobs, that is 0, 2 and 4, are text.
    write_bytes(dir / "large" / fmt::format("blob{}.dat", i), content(random, size, i % 2 == 0));
    total += size;
  }
  std::printf("tree: %llu bytes\n", static_cast<unsigned long long>(total));
  return 0;
}

std::vector<std::string> tree_files(const fs::path& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Paths are stored relative to dir, as the manifest keys and archive names need.
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir).string());
  }
  // Sorting makes the manifest and member order independent of directory iteration order.
  std::sort(files.begin(), files.end());
  return files;
}

void put_member(std::ofstream& out, const std::string& name, std::string_view body) {
  tests::support::TarHeader header;
  header.name = name;
  header.size = body.size();
  out << tests::support::tar_header_block(header);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  // Pads the body to a multiple of 512 bytes. A 1000-byte body gets (512 - 488) % 512 = 24 zeros;
  // a 1024-byte body gets none.
  out << std::string((512 - body.size() % 512) % 512, '\0');
}

// "delta_manifest.json" with a New entry per file, then files/<path>.
int make_tar(const fs::path& dir, const fs::path& out_path) {
  const auto files = tree_files(dir);
  std::string manifest = R"({"manifest_version":1,"files":{)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) manifest += ',';
    // Each path is written as an escaped JSON key.
    support::json::write_escaped_string(manifest, files[i]);
    // Each file is hashed, reading it in full. Doubled braces are literal braces in fmt.
    manifest += fmt::format(R"(:{{"New":{{"Sha256":"{}"}}}})",
                            tests::support::sha256_hex(read_bytes(dir / files[i])));
  }
  // Closes the files object and then the root object.
  manifest += "}}";
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  put_member(out, "delta_manifest.json", manifest);
  for (const auto& file : files) put_member(out, "files/" + file, read_bytes(dir / file));
  // Two zero blocks of 512 bytes end the tar archive.
  out << std::string(1024, '\0');
  if (!out) throw std::runtime_error("cannot write " + out_path.string());
  std::printf("archive: %zu files\n", files.size());
  return 0;
}

// Chunks of `chunk_size` bytes, each compressed by a fresh encoder with
// window 22. At quality 0 or 1 the container is also one plain brotli stream.
int make_indexed(const fs::path& in_path, const fs::path& out_path, int quality,
                 std::size_t chunk_size) {
  std::ifstream in(in_path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << delta_update::indexed_brotli_header(kWindowBits);
  std::string piece(chunk_size, '\0');
  std::uint64_t index = 0;
  for (;;) {
    // A short last chunk sets failbit, but gcount still gives the bytes read; a read of 0 ends the
    // loop.
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    const std::string_view data(piece.data(), n);
    // Records are numbered from 0, and each stores its uncompressed length n.
    const auto record = delta_update::indexed_test::make_record(
        index++, delta_update::indexed_test::compress_chunk(data, kWindowBits, quality),
        static_cast<std::uint32_t>(n));
    out << record.bytes();
  }
  // The end record carries the chunk count.
  out << delta_update::indexed_test::make_end_record(index).bytes() << '\x03';
  if (!out) throw std::runtime_error("cannot write " + out_path.string());
  std::printf("container: %llu chunks\n", static_cast<unsigned long long>(index));
  return 0;
}

int run_apply(const fs::path& package, const fs::path& old_dir, const fs::path& new_dir) {
  // The callback captures these pointers by value, so the counts stay readable here after the
  // reporter is moved into apply.
  auto reports = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto last = std::make_shared<std::atomic<double>>(0);
  delta_update::TaskProgressReporter reporter{
      updater_client::TaskKind{updater_client::TaskKind::HostInstall{}},
      [reports, last](updater_client::request_id, updater_client::UpdaterResponse response) {
        // Only TaskProgress responses are counted; any other response is ignored.
        if (const auto* p = response.get_if<updater_client::UpdaterResponse::TaskProgress>()) {
          reports->fetch_add(1);
          last->store(p->percent);
        }
      },
      1,
      0,
  };
  // The timing covers only the apply call.
  const auto start = std::chrono::steady_clock::now();
  auto result = delta_update::apply({}, old_dir, new_dir, package, std::move(reporter));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "apply failed: %s\n", result.error().debug().c_str());
    return 1;
  }
  std::printf("apply: %.3f s, %llu reports, last %.1f\n", elapsed.count(),
              static_cast<unsigned long long>(reports->load()), last->load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is left out of args.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "make-tree") return make_tree(args[1]);
    if (args.size() == 3 && args[0] == "make-tar") return make_tar(args[1], args[2]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "make-indexed") {
      // A non-numeric CHUNK or QUALITY makes stoul or stoi throw, which is reported below with
      // exit status 1.
      const std::size_t chunk = args.size() == 5 ? std::stoul(args[4]) : kChunkSize;
      // A chunk must be between 1 and the container's largest decompressed length.
      if (chunk == 0 || chunk > delta_update::kIndexedMaxDecompressedLen) return usage();
      return make_indexed(args[1], args[2], std::stoi(args[3]), chunk);
    }
    if (args.size() == 4 && args[0] == "apply") return run_apply(args[1], args[2], args[3]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "apply_bench: %s\n", error.what());
    return 1;
  }
  // Any other command or argument count gets the usage text.
  return usage();
}
