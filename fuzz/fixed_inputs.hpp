#pragma once

// Inputs that the fuzz targets and the seed generator share: the old file
// that bsdiff streams patch, and the installed tree that packages are
// applied against.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Deterministic bytes: text-like runs mixed with binary ones, longer than
// one read window of the old-file reader.
inline std::string fixed_bytes(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size);
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const auto byte = static_cast<char>((state >> 16) & 0xff);
    if ((state >> 28) < 10) {
      out.append("quillar ");
    } else {
      out.push_back(byte);
    }
  }
  out.resize(size);
  return out;
}

// The old file of the bsdiff target.
inline std::string bsdiff_old_file() { return fixed_bytes(20000, 7); }

struct TreeFile {
  std::string path;
  std::string body;  // a regular file's bytes, or a link's target
  bool symlink = false;
};

// The installed tree that the apply target builds packages against.
inline std::vector<TreeFile> old_tree() {
  return {
      {"readme.txt", "Quillar old readme\n", false},
      {"bin/tool", fixed_bytes(5000, 1), false},
      {"lib/data.bin", fixed_bytes(20000, 2), false},
      {"lib/current", "data.bin", true},
      {"share/empty", "", false},
  };
}

}  // namespace fuzz
