/*
 * Tests IoError in its four forms: an OS error number, custom text, fixed text, and a bare kind.
 * Every form keeps a kind, and display and debug text differ by form, with debug quoting and
 * escaping the message. Only the OS form reports a raw_os_error. The file also checks how errno
 * values map to kinds, and that read_exact and FileReader::open report failures with the expected
 * kinds.
 */
#include "support/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/byte_stream.hpp"

namespace support {
namespace {

TEST(IoError, FourShapesKeepKindAndText) {
  const IoError os = IoError::from_os(ENOENT);
  EXPECT_EQ(os.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(os.raw_os_error(), ENOENT);
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");

  const IoError custom = IoError::custom(IoErrorKind::Other, "hash worker exited");
  EXPECT_EQ(custom.display(), "hash worker exited");
  EXPECT_EQ(custom.debug(), R"(Custom { kind: Other, error: "hash worker exited" })");
  // A custom error was not built from an OS error number, so raw_os_error is empty.
  EXPECT_FALSE(custom.raw_os_error());

  const IoError fixed = IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(fixed.display(), "failed to fill whole buffer");
  EXPECT_EQ(fixed.debug(),
            R"(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })");

  const IoError bare = IoError::bare(IoErrorKind::WriteZero);
  EXPECT_EQ(bare.display(), "write zero");
  EXPECT_EQ(bare.debug(), "Kind(WriteZero)");

  EXPECT_EQ(IoError::custom(IoErrorKind::InvalidData, "say \"hi\"\n").debug(),
            R"(Custom { kind: InvalidData, error: "say \"hi\"\n" })");
}

TEST(IoError, ErrnoKinds) {
  const std::pair<int, IoErrorKind> cases[] = {
      {EEXIST, IoErrorKind::AlreadyExists},        {EINVAL, IoErrorKind::InvalidInput},
      {EINTR, IoErrorKind::Interrupted},           {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},      {ENOSPC, IoErrorKind::StorageFull},
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty}, {ELOOP, IoErrorKind::FilesystemLoop},
      {EPROTO, IoErrorKind::Uncategorized},
  };
  // errno values without a named kind, EPROTO here, fall to Uncategorized. The streamed code names
  // the failing case.
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(IoError::from_os(code).kind(), kind) << code;
  }
}

TEST(ByteStream, ReadExactStopsAtTheEnd) {
  MemoryReader reader("abcdef");
  char buf[4];
  ASSERT_TRUE(read_exact(reader, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  // Only two bytes remain, so the second read of four fails with UnexpectedEof instead of
  // returning a short count.
  auto short_read = read_exact(reader, buf, 4);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);

  auto missing = FileReader::open("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace support
