/*
 * Tests IndexedBrotliReader end to end. A container built by the indexed_test helpers is handed,
 * minus its stream prefix, to the reader through ScriptedReader. That inner reader can cap,
 * interrupt or fail its reads, and it records in a shared InnerLog how far it was read and whether
 * it was destroyed. drain reads until the end or the first error, keeping each read's size. Most
 * cases run with 1 to 4 decoding threads and expect the same output and error each time, while the
 * log's offsets, compared with record_offset, show how far each thread count reads ahead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "delta_update/src/mt_brotli_decode/mt_brotli_decode.hpp"
#include "delta_update/tests/mt_brotli_decode/mt_brotli_writer.hpp"

namespace support {
// gtest finds this PrintTo by argument-dependent lookup in namespace support, so failed IoError
// comparisons print its debug text.
void PrintTo(const IoError& error, std::ostream* os) { *os << error.debug(); }
}  // namespace support

namespace delta_update {
namespace {

using indexed_test::Container;
using indexed_test::make_container;
using indexed_test::sample_text;
using support::IoError;
using support::IoErrorKind;

// The error expected for any bad record, bad end record or bytes after the end.
const IoError kChunkError =
    IoError::custom(IoErrorKind::InvalidData, "invalid indexed brotli chunk");
// The error expected when the inner stream ends before a record or the end byte is whole.
const IoError kEof = IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");

// What the inner reader saw: bytes handed out, and whether it was dropped.
struct InnerLog {
  // Offset into the body after the last read, comparable with record_offset and body().size().
  std::size_t consumed = 0;
  // Set by ScriptedReader's destructor; the log is shared so it outlives the reader.
  bool dropped = false;
};

// How a ScriptedReader misbehaves; the default hands out every byte in reads as large as asked.
struct Script {
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  // Every other read reports Interrupted.
  bool interrupt = false;
  // Hands out bytes up to this offset, then fails with `error`.
  std::optional<std::size_t> fail_at;
  // Returned by every read once the position reaches fail_at.
  IoError error = IoError::from_os(EIO);
};

class ScriptedReader final : public support::ByteReader {
 public:
  ScriptedReader(std::string bytes, std::shared_ptr<InnerLog> log, Script script)
      : bytes_(std::move(bytes)), log_(std::move(log)), script_(std::move(script)) {}
  ~ScriptedReader() override { log_->dropped = true; }

  support::Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // interrupt_next_ flips on each call, so the first read fails with EINTR, the second reads,
    // the third fails, and so on; an interrupted read consumes nothing.
    if (script_.interrupt && (interrupt_next_ = !interrupt_next_)) {
      return support::fail(IoError::from_os(EINTR));
    }
    std::size_t end = bytes_.size();
    // With fail_at set, no byte past it is handed out: reads stop short there, and once the
    // position reaches it every read fails with the scripted error.
    if (script_.fail_at) {
      if (pos_ >= *script_.fail_at) return support::fail(script_.error);
      end = *script_.fail_at;
    }
    // At most size, max_read and what is left; 0 once at the end.
    const std::size_t n = std::min({size, script_.max_read, end - pos_});
    bytes_.copy(data, n, pos_);
    pos_ += n;
    log_->consumed = pos_;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
  std::shared_ptr<InnerLog> log_;
  Script script_;
  bool interrupt_next_ = false;
};

// Keeps the log beside the reader, so it can still be checked after the reader is reset.
struct Opened {
  std::unique_ptr<IndexedBrotliReader> reader;
  std::shared_ptr<InnerLog> log;
};

// A reader over `body`, which holds everything after the stream prefix.
Opened open_body(std::string body, std::uint8_t window_bits, std::size_t threads,
                 Script script = {}) {
  auto log = std::make_shared<InnerLog>();
  auto inner = std::make_unique<ScriptedReader>(std::move(body), log, std::move(script));
  // The reader takes ownership of the inner reader; window_bits is passed on its own because body
  // starts after the prefix.
  return {std::make_unique<IndexedBrotliReader>(std::move(inner), window_bits, threads), log};
}

Opened open(const Container& container, std::size_t threads, Script script = {}) {
  return open_body(container.body(), container.window_bits, threads, std::move(script));
}

struct Drained {
  std::string data;
  std::vector<std::size_t> reads;
  std::optional<IoError> error;
};

// Reads until the end or the first error.
Drained drain(support::ByteReader& reader, std::size_t buffer_size = 65536) {
  Drained out;
  std::string buffer(buffer_size, '\0');
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    // A failed read ends draining with its error kept, and the data read before it stays in out.
    if (!n) {
      out.error = n.error();
      return out;
    }
    // A zero-length read marks the end, so reads never holds a 0.
    if (*n == 0) return out;
    out.reads.push_back(*n);
    out.data.append(buffer.data(), *n);
  }
}

// Joins the first count pieces; a count past the end joins them all.
std::string concat(const std::vector<std::string>& pieces, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < pieces.size(); ++i) out += pieces[i];
  return out;
}

std::vector<std::string> text_pieces(std::size_t count, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    // Piece i has size + i bytes and seed i: text_pieces(4, 3000) gives 3000, 3001, 3002 and 3003
    // bytes, so a read's length tells which chunk it came from.
    pieces.push_back(sample_text(size + i, static_cast<std::uint32_t>(i)));
  }
  return pieces;
}

// The data that comes out before record `failing` fails: every chunk before
// it, whatever the number of threads.
std::size_t chunks_before_failure(std::size_t failing, std::size_t /*threads*/) { return failing; }

TEST(IndexedBrotliReader, RoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::uint8_t window_bits;
    int quality;
    std::size_t buffer_size;
  };
  std::vector<std::string> mixed;
  for (std::uint32_t i = 0; i < 23; ++i) {
    // Sizes run from 1 to 20000: i = 1 gives 7920, i = 3 gives 1 + 23757 % 20000 = 3758; pieces
    // with i % 3 == 2 are random bytes.
    const std::size_t size = 1 + (i * 7919) % 20000;
    mixed.push_back(i % 3 == 2 ? indexed_test::random_bytes(size, i) : sample_text(size, i));
  }
  // Cases vary the window from 10 to 24, the quality from stored to 9 and the caller's buffer from
  // 7 bytes to 64 KiB; window 10 is far below the 40000-byte chunks.
  const std::vector<Case> cases = {
      {"no chunks", {}, 22, 5, 65536},
      {"one chunk", text_pieces(1, 1000), 16, 5, 65536},
      {"four chunks", text_pieces(4, 3000), 22, 9, 4096},
      {"five chunks, window smaller than a chunk", text_pieces(5, 40000), 10, 5, 1000},
      {"many mixed chunks, odd reads", mixed, 18, 1, 7},
      {"large chunks",
       {sample_text(1 << 20, 1), indexed_test::random_bytes(1 << 20, 2), sample_text(1 << 20, 3)},
       24,
       2,
       65536},
      {"uncompressed chunks, one empty",
       {indexed_test::random_bytes(70000, 4), "", sample_text(10, 5)},
       17,
       indexed_test::kStored,
       65536},
  };
  for (const auto& c : cases) {
    const Container container = make_container(c.pieces, c.window_bits, c.quality);
    for (std::size_t threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      auto opened = open(container, threads);
      const Drained drained = drain(*opened.reader, c.buffer_size);
      ASSERT_FALSE(drained.error.has_value()) << drained.error->debug();
      const std::string expected = concat(c.pieces, c.pieces.size());
      EXPECT_EQ(drained.data.size(), expected.size());
      EXPECT_TRUE(drained.data == expected);
      // The inner reader is read to its last byte, end record and end byte included.
      EXPECT_EQ(opened.log->consumed, container.body().size());
      // The end stays the end.
      char byte;
      EXPECT_EQ(opened.reader->read(&byte, 1), 0u);
    }
  }
}

TEST(IndexedBrotliReader, ReadsNeverSpanTwoChunksAndSkipEmptyOnes) {
  const Container container =
      make_container({"0123456789", "", std::string(30, 'x'), "abcde"}, 22, indexed_test::kStored);
  for (std::size_t threads : {1, 4}) {
    auto opened = open(container, threads);
    const Drained drained = drain(*opened.reader);
    ASSERT_FALSE(drained.error.has_value());
    // Each read stops at a chunk's end despite the 64 KiB buffer, and the empty chunk yields no
    // read of 0, which would mean the end.
    EXPECT_EQ(drained.reads, (std::vector<std::size_t>{10, 30, 5}));
  }
}

TEST(IndexedBrotliReader, EmptyBufferReadsNothing) {
  const Container container = make_container(text_pieces(2, 100), 22, 5);
  auto opened = open(container, 2);
  char byte;
  // A zero-size read returns 0 without reading from the inner reader, even with two decoding
  // threads.
  EXPECT_EQ(opened.reader->read(&byte, 0), 0u);
  EXPECT_EQ(opened.log->consumed, 0u);
}

// One thread reads a record only when its chunk is asked for. More threads
// keep a window of chunks read ahead: as many as there are threads at least,
// more of small chunks within the window's bytes, never more than its chunk
// limit; each chunk handed out in full lets the next record in.
TEST(IndexedBrotliReader, ReadsAWindowAhead) {
  char buffer[1024];
  {
    constexpr std::size_t kChunks = 7;
    const Container container = make_container(text_pieces(kChunks, 100), 22, 5);
    auto opened = open(container, 1);
    for (std::size_t i = 0; i < kChunks; ++i) {
      // The 1024-byte buffer is larger than every chunk (100 + i bytes), so each read returns
      // exactly one chunk.
      ASSERT_EQ(opened.reader->read(buffer, sizeof buffer), 100 + i);
      // With one thread, after chunk i is handed out the inner reader stands at the start of
      // record i + 1: nothing is read ahead.
      EXPECT_EQ(opened.log->consumed, container.record_offset(i + 1));
    }
    // Only the read that finds the end takes in the end record and end byte.
    EXPECT_EQ(opened.reader->read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(opened.log->consumed, container.body().size());
  }
  {
    const std::size_t chunks = kIndexedWindowMaxChunks + 3;
    const Container container = make_container(text_pieces(chunks, 100), 22, 1);
    for (std::size_t threads = 2; threads <= 4; ++threads) {
      SCOPED_TRACE(threads);
      auto opened = open(container, threads);
      ASSERT_EQ(opened.reader->read(buffer, sizeof buffer), 100u);
      // Chunk 0 is handed out in full, so records 0 through kIndexedWindowMaxChunks are in: the
      // limit plus the one that left the window, for 2 to 4 threads alike.
      EXPECT_EQ(opened.log->consumed, container.record_offset(kIndexedWindowMaxChunks + 1));
      ASSERT_EQ(opened.reader->read(buffer, sizeof buffer), 101u);
      // Handing out the next chunk lets exactly one more record in.
      EXPECT_EQ(opened.log->consumed, container.record_offset(kIndexedWindowMaxChunks + 2));
    }
  }
  {
    // Each chunk holds an eighth of the window's bytes and a little more, so
    // seven fit beside each other; the header of the next waits read.
    const std::size_t size = kIndexedWindowBytes / 8;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < 10; ++i) pieces.emplace_back(size, static_cast<char>('a' + i));
    const Container container = make_container(pieces, 22, 1);
    for (std::size_t threads = 2; threads <= 4; ++threads) {
      SCOPED_TRACE(threads);
      auto opened = open(container, threads);
      // The first read fills the whole buffer with part of chunk 0.
      ASSERT_EQ(opened.reader->read(buffer, sizeof buffer), sizeof buffer);
      // Records 0 to 6 are in and record 7's header is read, but its data waits for room in the
      // window's bytes.
      EXPECT_EQ(opened.log->consumed, container.record_offset(7) + kIndexedChunkHeaderLen);
      std::string rest(size - sizeof buffer, '\0');
      ASSERT_TRUE(support::read_exact(*opened.reader, rest.data(), rest.size()));
      // Only once chunk 0 is handed out in full does record 7's data come in, along with record
      // 8's header.
      EXPECT_EQ(opened.log->consumed, container.record_offset(8) + kIndexedChunkHeaderLen);
    }
  }
}

TEST(IndexedBrotliReader, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::function<void(Container&)> change;
    std::size_t failing_record;
  };
  const auto rehash = [](indexed_test::Record& record) {
    // Puts length and hash back in line with changed data, so the case fails at the check it
    // targets rather than at the hash.
    record.compressed_len = static_cast<std::uint32_t>(record.compressed.size());
    record.compressed_sha256 = indexed_test::sha256(record.compressed);
  };
  // failing_record is the first record the reader must refuse; with five pieces the end record is
  // record 5 and must carry index 5.
  const std::vector<Case> cases = {
      {"first header byte", [](Container& c) { c.chunks[1].magic[0] = '\xd7'; }, 1},
      {"second header byte", [](Container& c) { c.chunks[2].magic[1] = '\x0c'; }, 2},
      {"first index not 0", [](Container& c) { c.chunks[0].chunk_index = 1; }, 0},
      {"index gap", [](Container& c) { c.chunks[1].chunk_index = 2; }, 1},
      {"index repeat", [](Container& c) { c.chunks[1].chunk_index = 0; }, 1},
      {"compressed length over the limit",
       [](Container& c) { c.chunks[3].compressed_len = kIndexedMaxCompressedLen + 1; }, 3},
      {"decompressed length over the limit",
       [](Container& c) { c.chunks[3].decompressed_len = kIndexedMaxDecompressedLen + 1; }, 3},
      {"hash mismatch", [](Container& c) { c.chunks[2].compressed_sha256[5] ^= 1; }, 2},
      {"decodes to one byte more", [](Container& c) { --c.chunks[2].decompressed_len; }, 2},
      {"decodes to one byte less", [](Container& c) { ++c.chunks[2].decompressed_len; }, 2},
      {"corrupt brotli data",
       [&](Container& c) {
         auto& record = c.chunks[4];
         // Flips every third byte from the third on; the rehash keeps the hash right, so only
         // decoding can fail.
         for (std::size_t i = 2; i < record.compressed.size(); i += 3) record.compressed[i] ^= 0x5a;
         rehash(record);
       },
       4},
      {"complete stream inside the chunk",
       [&](Container& c) {
         // As the prefix tests show, this byte is a last empty meta-block, so chunk 1 would close
         // the brotli stream.
         c.chunks[1].compressed += '\x03';
         rehash(c.chunks[1]);
       },
       1},
      {"chunk ends inside a meta-block",
       [&](Container& c) {
         c.chunks[1].compressed = indexed_test::stored_chunk(std::string(600, 'y'));
         c.chunks[1].decompressed_len = 600;
         // Dropping the last byte leaves the stored block unfinished while decompressed_len still
         // says 600.
         c.chunks[1].compressed.pop_back();
         rehash(c.chunks[1]);
       },
       1},
      {"end record index too high", [](Container& c) { c.end.chunk_index = 6; }, 5},
      {"end record index too low", [](Container& c) { c.end.chunk_index = 4; }, 5},
      {"end record with data", [](Container& c) { c.end.decompressed_len = 1; }, 5},
      {"end record hash all zeros",
       [](Container& c) { c.end.compressed_sha256 = std::string(32, '\0'); }, 5},
      {"end byte not 0x03", [](Container& c) { c.end_byte = "\x01"; }, 5},
      {"end byte zero", [](Container& c) { c.end_byte = std::string(1, '\0'); }, 5},
      {"one byte after the end", [](Container& c) { c.trailer = std::string(1, '\0'); }, 5},
      {"a second container after the end",
       [](Container& c) { c.trailer = indexed_brotli_header(22); }, 5},
  };
  const std::vector<std::string> pieces = text_pieces(5, 500);
  const Container base = make_container(pieces, 22, 5);
  for (const auto& c : cases) {
    // Each case changes its own copy of the well-formed container.
    Container container = base;
    c.change(container);
    for (std::size_t threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      auto opened = open(container, threads);
      const Drained drained = drain(*opened.reader);
      ASSERT_TRUE(drained.error.has_value());
      EXPECT_EQ(*drained.error, kChunkError) << drained.error->debug();
      // Every chunk before the failing record still comes out, with any thread count.
      EXPECT_EQ(drained.data, concat(pieces, chunks_before_failure(c.failing_record, threads)));
      char byte;
      // After the error, every further read fails with the chunk error.
      EXPECT_EQ(opened.reader->read(&byte, 1), support::fail(kChunkError));
    }
  }
}

TEST(IndexedBrotliReader, ChunkErrorIsInvalidDataWithItsText) {
  EXPECT_EQ(kChunkError.debug(),
            "Custom { kind: InvalidData, error: \"invalid indexed brotli chunk\" }");
  EXPECT_EQ(invalid_indexed_chunk(), kChunkError);
}

TEST(IndexedBrotliReader, LengthsAreCheckedBeforeTheirBytesAreRead) {
  struct Case {
    std::uint32_t compressed_len;
    std::uint32_t decompressed_len;
    IoError expected;
  };
  const std::vector<Case> cases = {
      {kIndexedMaxCompressedLen, 1, kEof},
      {kIndexedMaxCompressedLen + 1, 1, kChunkError},
      {1, kIndexedMaxDecompressedLen, kEof},
      {1, kIndexedMaxDecompressedLen + 1, kChunkError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.compressed_len << " " << c.decompressed_len);
    indexed_test::Record record;
    record.compressed_len = c.compressed_len;
    record.decompressed_len = c.decompressed_len;
    record.compressed_sha256 = std::string(32, '\0');
    // Only a header is given, with no data after it: at a limit the header is accepted and the
    // data then runs out (kEof); one past a limit it is refused before any data is read.
    auto opened = open_body(record.header(), 22, 1);
    EXPECT_EQ(drain(*opened.reader).error, c.expected);
  }
}

TEST(IndexedBrotliReader, AcceptsChunksAtTheLengthLimits) {
  std::string full(kIndexedMaxDecompressedLen, '\0');
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>((i * 131) >> 7);
  Container container = make_container({full, "tail"}, 24, indexed_test::kStored);
  auto& padded = container.chunks[1];
  // Pads chunk 1's compressed data with metadata up to exactly kIndexedMaxCompressedLen bytes.
  padded.compressed +=
      indexed_test::metadata_padding(kIndexedMaxCompressedLen - padded.compressed.size());
  // Rebuilds the record as index 1 holding the 4 bytes of "tail", so the header matches the padded
  // data.
  padded = indexed_test::make_record(1, std::move(padded.compressed), 4);
  ASSERT_EQ(container.chunks[0].decompressed_len, kIndexedMaxDecompressedLen);
  ASSERT_EQ(container.chunks[1].compressed_len, kIndexedMaxCompressedLen);

  auto opened = open(container, 2);
  const Drained drained = drain(*opened.reader, 1 << 20);
  ASSERT_FALSE(drained.error.has_value()) << drained.error->debug();
  EXPECT_TRUE(drained.data == full + "tail");
  // Stored and padding blocks keep it one plain brotli stream as well.
  const auto plain = indexed_test::plain_decode(container.bytes());
  EXPECT_EQ(plain.result, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(plain.unused_input, 0u);
  EXPECT_TRUE(plain.output == drained.data);
}

TEST(IndexedBrotliReader, TruncatedContainerIsUnexpectedEof) {
  const std::vector<std::string> pieces = text_pieces(5, 500);
  const Container container = make_container(pieces, 22, 5);
  const std::string body = container.body();
  const auto data_len = [&](std::size_t i) { return container.chunks[i].compressed.size(); };
  struct Case {
    const char* name;
    std::size_t cut;
    std::size_t failing_record;
  };
  // Cuts are body offsets taking a record header as 50 bytes: +50 ends right after one, +49 leaves
  // the end record a byte short, and record_offset(5) - 1 cuts chunk 4's last byte.
  const std::vector<Case> cases = {
      {"nothing after the prefix", 0, 0},
      {"inside the first header", 20, 0},
      {"right after a header", container.record_offset(2) + 50, 2},
      {"inside a chunk", container.record_offset(2) + 50 + data_len(2) / 2, 2},
      {"last byte of a chunk", container.record_offset(5) - 1, 4},
      {"no end record", container.record_offset(5), 5},
      {"inside the end record", container.record_offset(5) + 49, 5},
      {"no end byte", container.record_offset(5) + 50, 5},
  };
  for (const auto& c : cases) {
    for (std::size_t threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      // Every cut must end in kEof, never the chunk error, and every whole chunk before the cut
      // still comes out.
      auto opened = open_body(body.substr(0, c.cut), 22, threads);
      const Drained drained = drain(*opened.reader);
      EXPECT_EQ(drained.error, kEof);
      EXPECT_EQ(drained.data, concat(pieces, chunks_before_failure(c.failing_record, threads)));
    }
  }
}

TEST(IndexedBrotliReader, BadChunkOutranksALaterReadFailure) {
  const std::vector<std::string> pieces = text_pieces(4, 500);
  Container container = make_container(pieces, 22, 5);
  // Chunk 0's hash is wrong, and the body below is cut 60 bytes into record 2, past its header.
  container.chunks[0].compressed_sha256[0] ^= 1;
  const std::string body = container.body();
  for (std::size_t threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(threads);
    auto opened = open_body(body.substr(0, container.record_offset(2) + 60), 22, threads);
    // Threads reading ahead may meet the cut first, yet the bad chunk 0, earlier in the stream,
    // decides the error.
    EXPECT_EQ(drain(*opened.reader).error, kChunkError);
  }
}

TEST(IndexedBrotliReader, PassesInnerErrorsOn) {
  const std::vector<std::string> pieces = text_pieces(5, 500);
  const Container container = make_container(pieces, 22, 5);
  const IoError error = IoError::from_os(EIO);
  struct Case {
    const char* name;
    std::size_t fail_at;
    std::size_t failing_record;
  };
  // fail_at at the body's size hands out every byte, so the error comes only from the read that
  // looks for bytes after the end byte.
  const std::vector<Case> cases = {
      {"inside a chunk", container.record_offset(3) + 60, 3},
      {"when looking past the end", container.body().size(), 5},
  };
  for (const auto& c : cases) {
    for (std::size_t threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      auto opened = open(container, threads, Script{.fail_at = c.fail_at, .error = error});
      const Drained drained = drain(*opened.reader);
      // The inner error comes through unchanged, after the chunks before it.
      EXPECT_EQ(drained.error, error);
      EXPECT_EQ(drained.data, concat(pieces, chunks_before_failure(c.failing_record, threads)));
      char byte;
      // Once an inner error is returned, later reads give the chunk error.
      EXPECT_EQ(opened.reader->read(&byte, 1), support::fail(kChunkError));
    }
  }
}

TEST(IndexedBrotliReader, RepeatsShortAndInterruptedInnerReads) {
  const std::vector<std::string> pieces = text_pieces(6, 2000);
  const Container container = make_container(pieces, 20, 5);
  for (std::size_t threads : {1, 4}) {
    auto opened =
        open(container, threads, Script{.max_read = 3, .interrupt = true, .fail_at = std::nullopt});
    const Drained drained = drain(*opened.reader);
    ASSERT_FALSE(drained.error.has_value()) << drained.error->debug();
    EXPECT_EQ(drained.data, concat(pieces, pieces.size()));
  }
}

// The decoding pool is made for the first batch of two or more chunks; a
// thread of it that cannot be started fails that read with kind Other,
// carrying the thread's own error, and threads already started end.
TEST(IndexedBrotliReader, ADecodingPoolThatCannotStartFailsTheRead) {
  const Container container = make_container(text_pieces(4, 100), 22, 5);
  const std::system_error refusal(std::make_error_code(std::errc::resource_unavailable_try_again),
                                  "no thread for you");
  // 0 refuses the first thread start; 1 lets one thread start and refuses the second.
  for (int started_first : {0, 1}) {
    SCOPED_TRACE(started_first);
    int calls = 0;
    DecoderThreadStarter start = [&](std::function<void()> body) {
      // calls counts every attempt, the refused one included.
      if (calls++ == started_first) throw refusal;
      return std::thread(std::move(body));
    };
    auto log = std::make_shared<InnerLog>();
    IndexedBrotliReader reader(std::make_unique<ScriptedReader>(container.body(), log, Script{}),
                               container.window_bits, 2, start);
    char buffer[1024];
    // Four chunks means the first read already needs the pool, and it fails.
    auto read = reader.read(buffer, sizeof buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), IoError::custom(IoErrorKind::Other, refusal.what()));
    // No start is tried after the refusal.
    EXPECT_EQ(calls, started_first + 1);
  }
}

TEST(IndexedBrotliReader, DroppingTheReaderMidStreamDropsTheInnerReader) {
  const Container container = make_container(text_pieces(9, 1000), 22, 5);
  auto opened = open(container, 4);
  char byte;
  // One byte read leaves the four-thread reader mid-stream.
  ASSERT_EQ(opened.reader->read(&byte, 1), 1u);
  opened.reader.reset();
  // The inner reader is destroyed by the time reset returns.
  EXPECT_TRUE(opened.log->dropped);
}

// Chunks that do not depend on what came before them (uncompressed, or made
// by the encoder's fast qualities, which compress each fragment on its own)
// leave the container readable as one plain brotli stream.
TEST(IndexedBrotliContainer, IsAPlainBrotliStream) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::uint8_t window_bits;
    int quality;
  };
  std::vector<std::string> mixed;
  for (std::uint32_t i = 0; i < 9; ++i) {
    // Sizes run from 1 to 300000: i = 1 gives 104730, i = 3 gives 1 + 314187 % 300000 = 14188; odd
    // i are random bytes.
    const std::size_t size = 1 + (i * 104729) % 300000;
    mixed.push_back(i % 2 ? indexed_test::random_bytes(size, i) : sample_text(size, i));
  }
  const std::vector<Case> cases = {
      {"no chunks", {}, 16, indexed_test::kStored},
      {"uncompressed chunks",
       {sample_text(1000, 1), indexed_test::random_bytes(70000, 2), "", sample_text(5, 3)},
       12,
       indexed_test::kStored},
      {"quality 1 chunks", mixed, 18, 1},
      {"quality 0 chunks", mixed, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Container container = make_container(c.pieces, c.window_bits, c.quality);
    // libbrotlidec reads the whole container, prefix included, as one stream with no input left
    // over.
    const auto decoded = indexed_test::plain_decode(container.bytes());
    EXPECT_EQ(decoded.result, BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(decoded.unused_input, 0u);
    EXPECT_TRUE(decoded.output == concat(c.pieces, c.pieces.size()));

    auto opened = open(container, 4);
    const Drained drained = drain(*opened.reader);
    ASSERT_FALSE(drained.error.has_value());
    // The indexed reader with four threads must give the same bytes as the plain decode.
    EXPECT_TRUE(drained.data == decoded.output);
  }
}

}  // namespace
}  // namespace delta_update
