// The tar reader on any bytes: every member's fields are read, bodies are
// read whole, in part or not at all, and an error must stay the reader's
// answer from then on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "delta_update/src/lib/tar.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/byte_stream.hpp"

namespace {

constexpr int kMaxMembers = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  support::MemoryReader input(std::string_view(reinterpret_cast<const char*>(data), size));
  delta_update::TarReader reader(input);
  char buffer[700];
  for (int i = 0; i < kMaxMembers; ++i) {
    auto member = reader.next();
    if (!member) {
      auto again = reader.next();
      FUZZ_CHECK(!again.has_value());
      FUZZ_CHECK(again.error() == member.error());
      return 0;
    }
    if (*member == nullptr) {
      auto again = reader.next();
      FUZZ_CHECK(again.has_value() && *again == nullptr);
      return 0;
    }
    delta_update::TarMember& m = **member;
    (void)m.path().size();
    (void)m.link_name().size();
    (void)m.mode();
    (void)m.is_regular_file();
    const auto& header = m.header();
    (void)delta_update::parse_tar_number(std::string_view(header.data() + 100, 8));
    (void)delta_update::parse_tar_number(std::string_view(header.data() + 136, 12));
    FUZZ_CHECK(m.remaining() == m.size());

    // Member i: body read whole (i % 3 == 0), up to one buffer, or skipped.
    std::uint64_t read_total = 0;
    const int how = i % 3;
    while (how != 2) {
      const std::size_t want = how == 0 ? sizeof buffer : std::min<std::size_t>(sizeof buffer, 13);
      auto got = m.body().read(buffer, want);
      if (!got || *got == 0) break;
      FUZZ_CHECK(*got <= want);
      read_total += *got;
      FUZZ_CHECK(read_total <= m.size());
      FUZZ_CHECK(m.remaining() == m.size() - read_total);
      if (how == 1) break;
    }
  }
  return 0;
}
