// The bsdiff patch stream against a fixed old file. The first 8 bytes of the
// input are the new file's length (little-endian), the rest is the stream.
// The old file is read once from memory and once from a file with its
// buffered reader: both must give the same result and the same bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fixed_inputs.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/byte_stream.hpp"
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"

namespace {

const std::string& old_bytes() {
  static const std::string bytes = fuzz::bsdiff_old_file();
  return bytes;
}

int old_fd() {
  static const int fd = [] {
    const int made = ::memfd_create("bsdiff-old", MFD_CLOEXEC);
    FUZZ_CHECK(made >= 0);
    const std::string& bytes = old_bytes();
    FUZZ_CHECK(::write(made, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | data[i];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 8, size - 8);

  std::string from_memory;
  support::MemoryReader patch_a(stream);
  varnoke_bsdiff::MemoryOldFile memory_old(old_bytes());
  varnoke_bsdiff::StringWriter out_a(from_memory);
  auto a = varnoke_bsdiff::apply_bsdiff_patch(length, patch_a, memory_old, out_a);

  std::string from_file;
  support::MemoryReader patch_b(stream);
  varnoke_bsdiff::FdOldFile file_old(old_fd());
  varnoke_bsdiff::StringWriter out_b(from_file);
  auto b = varnoke_bsdiff::apply_bsdiff_patch(length, patch_b, file_old, out_b);

  if (a.has_value() != b.has_value() || (!a && a.error() != b.error())) {
    std::fprintf(stderr, "memory: %s\nfile: %s\n", a ? "ok" : a.error().debug().c_str(),
                 b ? "ok" : b.error().debug().c_str());
    FUZZ_CHECK(!"the two old-file readers disagree");
  }
  FUZZ_CHECK(from_memory == from_file);
  FUZZ_CHECK(from_memory.size() <= length);
  if (a) FUZZ_CHECK(from_memory.size() == length);
  return 0;
}
