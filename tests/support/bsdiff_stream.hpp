#pragma once

// Raw bsdiff patch streams for tests: steps encoded by hand, and streams
// converted from the output of Debian's `bsdiff` program.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tests::support {

// The 8-byte sign-and-magnitude form of an old-file offset (bit 63 is the
// sign). INT64_MIN has no such form and aborts.
std::string encode_bsdiff_offset(std::int64_t offset);

// One encoded control: lengths as given (they need not match any bytes).
std::string encode_bsdiff_control(std::uint64_t diff_len, std::uint64_t extra_len,
                                  std::int64_t old_seek);

// One whole step: a control whose lengths are those of `diff` and `extra`,
// followed by those bytes.
std::string encode_bsdiff_step(std::string_view diff, std::string_view extra,
                               std::int64_t old_seek);

// A raw patch stream and the size of the file it builds.
struct RawBsdiffPatch {
  std::uint64_t new_size = 0;
  std::string stream;
};

// Converts the output of the `bsdiff` program (a "BSDIFF40" header and three
// bzip2-compressed blocks: controls, diff bytes, extra bytes) into the raw
// stream, one step per control triple. Errors are plain texts.
::support::Result<RawBsdiffPatch, std::string> convert_bsdiff40(std::string_view container);

}  // namespace tests::support
