// The driver of bench/verify.sh:
//   verify_bench make-tree DIR LIST   a deterministic tree of about 500 MB in
//                                     some 3,000 files, and LIST with one
//                                     "<sha256>  <relative path>" line each
//   verify_bench verify DIR LIST      verifies DIR against a manifest of New
//                                     entries made from LIST, as repair does;
//                                     prints the time of the call, exits 1
//                                     when the tree does not verify

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/verify/verify.hpp"
#include "support/sha256.hpp"

namespace {

namespace fs = std::filesystem;

int usage() {
  std::fputs("usage: verify_bench make-tree DIR LIST | verify DIR LIST\n", stderr);
  return 2;
}

// splitmix64: fast and deterministic.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

std::string random_bytes(Random& random, std::size_t size) {
  std::string out(size + 8, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = random.next();
    std::memcpy(out.data() + i, &v, sizeof v);
  }
  out.resize(size);
  return out;
}

// 2,990 files of 4 KiB to 196 KiB in 30 directories, and ten of 20 MiB.
int make_tree(const fs::path& dir, const fs::path& list_path) {
  Random random(0x5eed);
  std::ofstream list(list_path, std::ios::binary);
  std::uint64_t total = 0;
  auto write = [&](const std::string& rel, std::size_t size) {
    const std::string bytes = random_bytes(random, size);
    const fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    list << support::sha256_hex(bytes) << "  " << rel << '\n';
    total += size;
  };
  for (int i = 0; i < 2990; ++i) {
    write(fmt::format("lib/d{:02}/f{:04}.bin", i % 30, i), (4 + random.below(193)) << 10);
  }
  for (int i = 0; i < 10; ++i) write(fmt::format("data/large{}.pak", i), std::size_t{20} << 20);
  if (!list) {
    std::fprintf(stderr, "cannot write %s\n", list_path.c_str());
    return 1;
  }
  std::printf("%d files, %.1f MiB\n", 3000, static_cast<double>(total) / (1 << 20));
  return 0;
}

int verify_tree(const fs::path& dir, const fs::path& list_path) {
  delta_update::Manifest manifest;
  manifest.manifest_version = 1;
  std::ifstream list(list_path);
  std::string line;
  while (std::getline(list, line)) {
    if (line.size() < 67) continue;
    manifest.files.emplace(line.substr(66),
                           delta_update::ManifestEntry{delta_update::ManifestEntry::New{
                               delta_update::FileHash::sha256(line.substr(0, 64))}});
  }
  const auto started = std::chrono::steady_clock::now();
  const delta_update::VerifyReport report = delta_update::verify(dir, manifest);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("verify: %zu files in %.2f s, %s\n", report.files.size(), took.count(),
              report.failed ? "FAILED" : "ok");
  return report.failed || report.files.size() != manifest.files.size() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view command = argv[1];
  if (command == "make-tree") return make_tree(argv[2], argv[3]);
  if (command == "verify") return verify_tree(argv[2], argv[3]);
  return usage();
}
