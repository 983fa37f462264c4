#pragma once

#include <cstddef>
#include <cstdint>

#include "support/byte_stream.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace varnoke_bsdiff {

// The header of one step of a patch stream: `diff_len` new bytes made by
// adding patch bytes to old bytes, then `extra_len` new bytes taken from the
// patch as they are, then the old position moves by `old_seek`.
struct PatchControl {
  std::uint64_t diff_len = 0;
  std::uint64_t extra_len = 0;
  std::int64_t old_seek = 0;

  bool operator==(const PatchControl&) const = default;
};

// Encoded size of a PatchControl: two unsigned 64-bit little-endian lengths
// and a little-endian sign-and-magnitude offset (bit 63 is the sign).
inline constexpr std::size_t kPatchControlSize = 24;

// Reads one control; a stream that ends inside it is UnexpectedEof
// "failed to fill whole buffer".
support::Result<PatchControl, support::IoError> read_patch_control(support::ByteReader& patch);

// Rebuilds a new file of exactly `length` bytes from `old` and the patch
// stream, writing it front to back to `out`. The patch must end right after
// the step that completes the file. Malformed patches fail with I/O errors of
// kind Other; whatever was written before an error stays written. `out` is
// neither flushed nor closed.
support::Result<void, support::IoError> apply_bsdiff_patch(std::uint64_t length,
                                                           support::ByteReader& patch, OldFile& old,
                                                           NewWriter& out);

}  // namespace varnoke_bsdiff
