/*
 * Rebuilds a new file from an old file and a patch stream, one step at a time. Each step's 24-byte
 * control is decoded. Its diff bytes are then added byte by byte to old bytes read from a running
 * old position, its extra bytes are copied straight from the patch, and the old position moves by
 * the signed seek. A running count of produced bytes is checked against `length` before each part
 * is written, so a patch cannot make more than `length` bytes. Interrupted reads are retried
 * everywhere, and after the last step the patch must be at its end.
 */
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "support/broken_invariant.hpp"

namespace varnoke_bsdiff {

using support::fail;
using support::IoError;
using support::IoErrorKind;
using support::Result;

namespace {

// Diff bytes are handled in pieces of this size, so two buffers of it bound memory however long a
// step is.
constexpr std::size_t kDiffPiece = 16384;
// Extra bytes are copied in pieces of this size through the old-byte buffer, which is at least
// this large.
constexpr std::size_t kExtraPiece = 8192;
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

// Reads eight bytes as a little-endian unsigned value.
std::uint64_t load_u64_le(const unsigned char* bytes) {
  std::uint64_t value = 0;
  // Walks from bytes[7] down to bytes[0], so bytes[0] lands in the low eight bits; e.g. 05 00 00
  // 00 00 00 00 80 gives 0x8000000000000005.
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

IoError other(std::string_view text) {
  return IoError::custom(IoErrorKind::Other, std::string(text));
}

IoError eof() { return IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Reads exactly `size` old bytes at `*position` and advances it.
Result<void, IoError> read_old_exact(OldFile& old, std::uint64_t* position, char* data,
                                     std::size_t size) {
  while (size > 0) {
    auto n = old.read_at(*position, data, size);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    // A zero read means the position is at or past the old file's end, so the step asks for old
    // bytes that do not exist.
    if (*n == 0) return fail(eof());
    if (*n > size) support::broken_invariant("invariant: old file read more bytes than asked");
    *position += *n;
    data += *n;
    size -= *n;
  }
  return {};
}

// Moves the old position as a relative seek would: a position before the
// start, or one that no file offset can hold, is refused with the system's
// EINVAL. A position past the end is fine until something is read there.
Result<void, IoError> seek_old(std::uint64_t* position, std::int64_t offset) {
  const auto start = static_cast<std::int64_t>(*position);
  std::int64_t target = 0;
  // Examples: position 1 with offset -2 gives -1 and fails; position 1 with INT64_MAX overflows
  // and fails; position 1 with 1000 gives 1001 and is accepted.
  if (__builtin_add_overflow(start, offset, &target) || target < 0) {
    return fail(IoError::from_os(EINVAL));
  }
  *position = static_cast<std::uint64_t>(target);
  return {};
}

// Copies up to `count` patch bytes to `out`; returns how many were copied
// before the patch ended.
Result<std::uint64_t, IoError> copy_extra(support::ByteReader& patch, NewWriter& out,
                                          std::uint64_t count, char* buffer) {
  std::uint64_t copied = 0;
  while (copied < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kExtraPiece, count - copied));
    auto n = patch.read(buffer, want);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    // A zero read is the patch's end; the short count is returned rather than an error, and the
    // caller reports the shortfall.
    if (*n == 0) break;
    if (*n > want) support::broken_invariant("invariant: patch read more bytes than asked");
    if (auto written = out.write_all(buffer, *n); !written) return fail(std::move(written.error()));
    copied += *n;
  }
  return copied;
}

}  // namespace

Result<PatchControl, IoError> read_patch_control(support::ByteReader& patch) {
  unsigned char bytes[kPatchControlSize];
  if (auto r = support::read_exact(patch, reinterpret_cast<char*>(bytes), sizeof bytes); !r) {
    return fail(std::move(r.error()));
  }
  PatchControl control;
  // Bytes 0–7 hold the diff length, 8–15 the extra length, 16–23 the signed seek.
  control.diff_len = load_u64_le(bytes);
  control.extra_len = load_u64_le(bytes + 8);
  const std::uint64_t seek = load_u64_le(bytes + 16);
  // The magnitude has 63 bits, so both signs fit in int64_t.
  const auto magnitude = static_cast<std::int64_t>(seek & ~kSignBit);
  // Only bit 63 set is negative zero, which decodes to 0 and does not move.
  control.old_seek = (seek & kSignBit) ? -magnitude : magnitude;
  return control;
}

Result<void, IoError> apply_bsdiff_patch(std::uint64_t length, support::ByteReader& patch,
                                         OldFile& old, NewWriter& out) {
  std::uint64_t produced = 0;
  std::uint64_t old_position = 0;

  // With length zero no control is read, so only an empty patch succeeds, through the trailing
  // check below.
  if (length > 0) {
    auto patch_buffer = std::make_unique<char[]>(kDiffPiece);
    auto old_buffer = std::make_unique<char[]>(kDiffPiece);
    do {
      auto control = read_patch_control(patch);
      if (!control) return fail(std::move(control.error()));

      std::uint64_t after_diff = 0;
      // Wrapping is checked before the length; e.g. produced 1 plus 2^64-1 wraps and fails as
      // overflow, while 0 plus 2^63 fits and fails as exceeding size.
      if (__builtin_add_overflow(produced, control->diff_len, &after_diff)) {
        return fail(other("diff bytes overflows size"));
      }
      if (after_diff > length) return fail(other("diff bytes exceeds size"));
      produced = after_diff;

      for (std::uint64_t left = control->diff_len; left > 0;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kDiffPiece, left));
        if (auto r = support::read_exact(patch, patch_buffer.get(), k); !r) {
          return fail(std::move(r.error()));
        }
        if (auto r = read_old_exact(old, &old_position, old_buffer.get(), k); !r) {
          return fail(std::move(r.error()));
        }
        // The sum is taken on unsigned char and wraps modulo 256, e.g. 0x01 + 0xff gives 0x00.
        for (std::size_t i = 0; i < k; ++i) {
          patch_buffer[i] = static_cast<char>(static_cast<unsigned char>(patch_buffer[i]) +
                                              static_cast<unsigned char>(old_buffer[i]));
        }
        if (auto r = out.write_all(patch_buffer.get(), k); !r) return fail(std::move(r.error()));
        left -= k;
      }

      std::uint64_t after_extra = 0;
      // Checked against what the diff part already produced, so a step whose two parts together
      // pass `length` fails here after its diff bytes were written.
      if (__builtin_add_overflow(produced, control->extra_len, &after_extra)) {
        return fail(other("extra bytes overflows size"));
      }
      if (after_extra > length) return fail(other("extra bytes exceeds size"));
      produced = after_extra;

      // The old buffer holds kDiffPiece bytes, more than the kExtraPiece that copy_extra reads at
      // a time.
      auto copied = copy_extra(patch, out, control->extra_len, old_buffer.get());
      if (!copied) return fail(std::move(copied.error()));
      if (*copied != control->extra_len) return fail(other("not enough extra bytes copied"));

      // The seek is applied even in the last step; a seek past the old file's end fails only if a
      // later diff reads there.
      if (auto r = seek_old(&old_position, control->old_seek); !r) {
        return fail(std::move(r.error()));
      }
    } while (produced < length);
  }

  char next = 0;
  for (;;) {
    // One byte is probed: any byte left after the final step is an error, and only end of stream
    // succeeds.
    auto n = patch.read(&next, 1);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return fail(std::move(n.error()));
    }
    if (*n > 0) return fail(other("patch has trailing bytes"));
    return {};
  }
}

}  // namespace varnoke_bsdiff
