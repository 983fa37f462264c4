/*
 * Tests `TarReader`. Each `next()` call yields the following member, or nullptr at the end of the
 * archive. Headers may be ustar, GNU or pax, GNU long-name and pax records describe the next
 * member, and numeric fields may be octal or base-256. The `list` helper walks a reader, records
 * each member as a `Seen`, and stops at the first error, keeping its debug text. `expect_listings`
 * compares whole tables of archives that way. Archives written by the system's GNU tar check that
 * real output is read too, and `parse_tar_number` is tested on its own.
 */
#include "delta_update/src/lib/tar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tests/support/package_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

using tests::support::LongName;
using tests::support::TarHeader;
using tests::support::TarWriter;

// What a member looked like: type flag, path, link name, size, body read, and the mode as octal
// text.
struct Seen {
  char type;
  std::string path;
  std::string link_name;
  std::uint64_t size;
  std::string body;
  std::string mode;  // octal, or "unreadable"

  bool operator==(const Seen&) const = default;
};

// A NUL type flag is printed as '0' so gtest's failure output stays readable; the comparison still
// uses the real byte.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{'" << (s.type ? s.type : '0') << "' " << s.path << " -> " << s.link_name << " "
            << s.size << " [" << s.body << "] " << s.mode << "}";
}

// Reads every member with its body; the error text when reading fails.
struct Listing {
  std::vector<Seen> members;
  std::string error;
};

// Without `read_bodies` the reader skips every member's data itself.
Listing list(support::ByteReader& input, bool read_bodies = true) {
  Listing out;
  TarReader reader(input);
  for (;;) {
    auto member = reader.next();
    if (!member) {
      out.error = member.error().debug();
      return out;
    }
    // nullptr marks the end of the archive, not an error.
    if (*member == nullptr) return out;
    TarMember& m = **member;
    // Body and mode are filled in below, and only when bodies are read.
    Seen s{m.type_flag(), m.path(), m.link_name(), m.size(), {}, {}};
    // Here mode also stays "", and the next `next()` call must skip the unread body and its
    // padding itself.
    if (!read_bodies) {
      out.members.push_back(std::move(s));
      continue;
    }
    // Reads the whole body; a short archive fails here with the reader's error.
    if (auto r = support::read_to_end(m.body(), s.body); !r) {
      out.error = r.error().debug();
      return out;
    }
    auto mode = m.mode();
    // Octal text, e.g. 04755 becomes "4755"; a mode field that cannot be parsed is recorded rather
    // than ending the listing.
    s.mode = mode ? fmt::format("{:o}", *mode) : "unreadable";
    out.members.push_back(std::move(s));
  }
}

Listing list(std::string_view bytes, bool read_bodies = true) {
  support::MemoryReader input(bytes);
  return list(input, read_bodies);
}

// One archive of a table: the paths of the members read and the error that
// ends the reading ("" for none).
struct ListingCase {
  std::string_view name;
  std::string bytes;
  std::vector<std::string> paths;
  std::string error;
};

// `lister` turns archive bytes into a `Listing`, so one table can be run with or without reading
// bodies.
template <class Lister>
void expect_listings(std::span<const ListingCase> cases, Lister lister) {
  for (const auto& c : cases) {
    const Listing got = lister(c.bytes);
    std::vector<std::string> paths;
    for (const auto& m : got.members) paths.push_back(m.path);
    EXPECT_EQ(paths, c.paths) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

// The ustar prefix is joined to the name with '/', giving "some/prefix/name". A header with GNU
// magic has its prefix field ignored. Type 'g', type '7' and a NUL type flag are all handed back
// as ordinary members with their bodies. The NUL flag is kept as is, not turned into '0'.
TEST(TarReader, MembersWithTheirHeaders) {
  TarHeader prefixed;
  prefixed.name = "name";
  prefixed.prefix = "some/prefix";
  prefixed.mode = 04755;
  TarHeader global;
  global.name = "global";
  global.type_flag = 'g';
  TarHeader contiguous;
  contiguous.name = "c";
  contiguous.type_flag = '7';
  TarHeader nul_type;
  nul_type.name = "old";
  nul_type.type_flag = '\0';
  TarHeader gnu;
  gnu.name = "gnu";
  gnu.gnu_magic = true;
  gnu.prefix = "ignored";

  TarWriter archive;
  archive.file("a.txt", "hello", 0640)
      .directory("dir/", 0755)
      .symlink("dir/ln", "../a.txt")
      .hard_link("hard", "a.txt")
      .member(prefixed, "p")
      .member(global, "9 a=b\n")
      .member(contiguous, "cc")
      .member(nul_type, "o")
      .member(gnu, "g")
      .finish();
  const auto got = list(archive.bytes());
  EXPECT_EQ(got.error, "");
  const std::vector<Seen> expected = {
      {'0', "a.txt", "", 5, "hello", "640"},
      {'5', "dir/", "", 0, "", "755"},
      {'2', "dir/ln", "../a.txt", 0, "", "777"},
      {'1', "hard", "a.txt", 0, "", "644"},
      {'0', "some/prefix/name", "", 1, "p", "4755"},
      {'g', "global", "", 6, "9 a=b\n", "644"},
      {'7', "c", "", 2, "cc", "644"},
      {'\0', "old", "", 1, "o", "644"},
      {'0', "gnu", "", 1, "g", "644"},
  };
  EXPECT_EQ(got.members, expected);
}

// Each long name or pax record applies only to the one member after it: "after" is read from its
// own header. A pax "size" overrides the header's 0, a pax "path" may hold non-ASCII UTF-8, and
// the unknown "comment" key is ignored.
TEST(TarReader, LongNamesAndPaxRecordsDescribeTheNextMember) {
  const std::string long_path = "top/" + std::string(150, 'p') + "/file";
  const std::string long_target = "../" + std::string(130, 't');
  TarHeader pax_sized;
  pax_sized.name = "sized";
  pax_sized.size = 0;  // the pax size wins
  TarWriter archive;
  archive.file(long_path, "gnu body", 0644, LongName::Gnu)
      .symlink("short-link", long_target, LongName::Gnu)
      .symlink(long_path + "-ln", long_target, LongName::Pax)
      .file(long_path + "-pax", "pax body", 0600, LongName::Pax)
      .pax({{"comment", "ignored"}, {"size", "3"}, {"path", "pax/ü"}})
      .member(pax_sized, "abc")
      .file("after", "z")
      .finish();
  const auto got = list(archive.bytes());
  EXPECT_EQ(got.error, "");
  const std::vector<Seen> expected = {
      {'0', long_path, "", 8, "gnu body", "644"},
      {'2', "short-link", long_target, 0, "", "777"},
      {'2', long_path + "-ln", long_target, 0, "", "777"},
      {'0', long_path + "-pax", "", 8, "pax body", "600"},
      {'0', "pax/ü", "", 3, "abc", "644"},
      {'0', "after", "", 1, "z", "644"},
  };
  EXPECT_EQ(got.members, expected);
}

// A bad mode does not stop the reader. `mode()` fails for that member alone, and its message names
// both the raw field and the member.
TEST(TarReader, UnreadableModeFieldIsReportedOnItsOwn) {
  TarHeader header;
  header.name = "m";
  header.raw_mode = "rw-r--r";
  TarHeader empty_mode;
  empty_mode.name = "e";
  empty_mode.raw_mode = std::string(8, '\0');
  TarHeader spaced;
  spaced.name = "s";
  spaced.raw_mode = std::string("  644 \0", 8);
  TarWriter archive;
  archive.member(header, "x").member(empty_mode).member(spaced).finish();

  support::MemoryReader input(archive.bytes());
  TarReader reader(input);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(
      (*first)->mode().error().debug(),
      R"(Custom { kind: Other, error: "numeric field was not a number: rw-r--r when getting mode for m" })");
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  // An all-NUL field holds no digits and cannot be read as a number.
  EXPECT_FALSE((*second)->mode());
  auto third = reader.next();
  ASSERT_TRUE(third && *third);
  // Spaces around the digits and a NUL terminator are accepted.
  EXPECT_EQ((*third)->mode().value(), 0644u);
}

// After 100 of 3000 bytes are read, `next()` must skip the other 2900 and the padding to reach the
// next header. Once the end is reached, further calls keep returning nullptr.
TEST(TarReader, SkipsWhatIsLeftOfAMember) {
  const std::string big(3000, 'b');
  TarWriter archive;
  archive.file("big", big).file("next", "n").finish();
  support::MemoryReader input(archive.bytes());
  TarReader reader(input);
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  char buffer[100];
  auto n = (*first)->body().read(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  EXPECT_EQ((*first)->remaining(), 2900u);
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path(), "next");
  std::string body;
  ASSERT_TRUE(support::read_to_end((*second)->body(), body));
  EXPECT_EQ(body, "n");
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
  auto again = reader.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, nullptr);
}

// Each row lists the members read before the error and the error's debug text; "" means the
// archive ended normally.
TEST(TarReader, EndsAndFailures) {
  TarHeader bad_sum;
  bad_sum.name = "bad";
  bad_sum.bad_checksum = true;
  TarHeader bad_size;
  bad_size.name = "bad-size";
  std::string bad_size_block = tests::support::tar_header_block(bad_size);
  // Puts "12345678x" into the 12-byte size field at offset 124.
  bad_size_block.replace(124, 12, "12345678x\0\0\0", 12);
  {  // keep the checksum valid over the broken size field
    // A tar checksum is taken with its own 8-byte field at offset 148 filled with spaces. The sum
    // is then stored as six octal digits, a NUL and a space.
    bad_size_block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : bad_size_block) sum += static_cast<unsigned char>(c);
    bad_size_block.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  }
  TarHeader base256;
  base256.name = "b256";
  std::string base256_block = tests::support::tar_header_block(base256);
  // A first byte of 0x80 marks the size as base-256; the last byte makes it 3.
  base256_block.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12));
  {
    base256_block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : base256_block) sum += static_cast<unsigned char>(c);
    base256_block.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  }
  // One byte over the limit for long-name and pax records.
  const std::string over_cap(kTarMaxExtensionRecord + 1, 'n');

  // A header cut to 100 bytes and a body cut at 1000 bytes fail as UnexpectedEof. The 1000 bytes
  // are 512 of header plus 488 of the 700-byte body. The base-256 row pads "abc" with 509 zeros to
  // fill one 512-byte block. An archive ending after a whole member with no end blocks ends
  // normally.
  const ListingCase cases[] = {
      {"stops at the first zero block",
       TarWriter().file("a", "1").finish().file("b", "2").bytes(),
       {"a"},
       ""},
      {"ends without end blocks", TarWriter().file("a", "1").bytes(), {"a"}, ""},
      {"checksum",
       TarWriter().file("a", "1").member(bad_sum, "x").bytes(),
       {"a"},
       R"(Custom { kind: Other, error: "archive header checksum mismatch" })"},
      {"truncated header",
       TarWriter().file("a", "1").bytes() + std::string(100, 'h'),
       {"a"},
       R"(Custom { kind: UnexpectedEof, error: "unexpected end of archive in a header" })"},
      {"truncated body",
       TarWriter().file("a", std::string(700, 'x')).bytes().substr(0, 1000),
       {"a"},
       R"(Custom { kind: UnexpectedEof, error: "unexpected end of archive inside a member" })"},
      {"unreadable size",
       bad_size_block,
       {},
       R"(Custom { kind: Other, error: "numeric field was not a number: 12345678x when getting size for bad-size" })"},
      {"base-256 size", base256_block + "abc" + std::string(509, '\0'), {"b256"}, ""},
      {"long name over 1 MiB",
       TarWriter().gnu_long_name(over_cap).file("a", "1").finish().bytes(),
       {},
       R"(Custom { kind: Other, error: "long name record larger than 1 MiB" })"},
      {"pax record over 1 MiB",
       TarWriter().pax({{"path", over_cap}}).file("a", "1").finish().bytes(),
       {},
       R"(Custom { kind: Other, error: "pax extension record larger than 1 MiB" })"},
      {"long name before the end",
       TarWriter().gnu_long_name("x").finish().bytes(),
       {},
       R"(Custom { kind: Other, error: "members found describing a future member but no future member found" })"},
      {"two long names",
       TarWriter().gnu_long_name("x").gnu_long_name("y").file("a", "").bytes(),
       {},
       R"(Custom { kind: Other, error: "two long name entries describing the same member" })"},
      {"malformed pax",
       TarWriter()
           .raw(tests::support::tar_header_block([] {
                  // The pax body is only 7 bytes, but its record "9 path=\n" claims a length of 9,
                  // so the record runs past the body.
                  TarHeader h;
                  h.name = "pax";
                  h.type_flag = 'x';
                  h.size = 7;
                  return h;
                }()) +
                std::string("9 path=\n") + std::string(504, '\0'))
           .file("a", "")
           .bytes(),
       {},
       R"(Custom { kind: Other, error: "malformed pax extension" })"},
      {"NUL in a pax path",
       TarWriter().pax({{"path", std::string("files/..\0x", 10)}}).file("a", "1").bytes(),
       {},
       R"(Custom { kind: Other, error: "pax extension path holds a NUL byte" })"},
      {"NUL in a pax linkpath",
       TarWriter().pax({{"linkpath", std::string("\0", 1)}}).file("a", "1").bytes(),
       {},
       R"(Custom { kind: Other, error: "pax extension linkpath holds a NUL byte" })"},
      {"NUL in another pax record",
       TarWriter().pax({{"comment", std::string("\0", 1)}}).file("a", "1").bytes(),
       {"a"},
       ""},
  };
  // Bodies are read here, so a truncated body fails inside `read_to_end`.
  expect_listings(cases, [](std::string_view bytes) { return list(bytes); });
}

// A size whose padding overflows would put the next header inside the
// member's own data, where other readers see data, not members.
TEST(TarReader, MemberSizeMustFitInTheRestOfTheArchive) {
  // 2^64 - 1, the largest value a u64 size can hold.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string hidden = TarWriter().file("hidden", "planted").finish().bytes();
  // Builds an archive whose member claims `size` bytes while really holding only a small archive.
  const auto sized = [&](std::uint64_t size) {
    TarHeader header;
    header.name = "big";
    header.size = size;  // base-256 where octal cannot hold it
    return TarWriter().member(header, hidden).finish().bytes();
  };
  const ListingCase cases[] = {
      {"base-256 size of 2^64 - 1",
       sized(kMax),
       {},
       R"(Custom { kind: Other, error: "size 18446744073709551615 of big is larger than the rest of the archive" })"},
      {"pax size of 2^64 - 1",
       TarWriter().pax({{"size", std::to_string(kMax)}}).file("big", hidden).finish().bytes(),
       {},
       R"(Custom { kind: Other, error: "size 18446744073709551615 of big is larger than the rest of the archive" })"},
      // After one header 2^64 - 513 bytes can follow; with its padding this
      // size takes 2^64 - 512.
      {"padding one block past the room",
       sized(kMax - 1022),
       {},
       R"(Custom { kind: Other, error: "size 18446744073709550593 of big is larger than the rest of the archive" })"},
      // The largest size that fits is skipped to the end of the input.
      {"largest size that fits",
       sized(kMax - 1023),
       {"big"},
       R"(Custom { kind: UnexpectedEof, error: "unexpected end of archive inside a member" })"},
  };
  // Bodies are not read, so the reader has to skip each claimed size itself. In the last row 2^64
  // - 1024 is already a multiple of 512, so it fits, and the skip then runs out of input.
  expect_listings(cases, [](std::string_view bytes) { return list(bytes, false); });
}

// After a failure every later `next()` returns the same error instead of going on to the following
// header.
TEST(TarReader, FailureIsSticky) {
  TarHeader bad;
  bad.name = "bad";
  bad.bad_checksum = true;
  TarWriter archive;
  archive.member(bad).file("a", "1").finish();
  support::MemoryReader input(archive.bytes());
  TarReader reader(input);
  auto first = reader.next();
  ASSERT_FALSE(first);
  auto second = reader.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
}

// Lists an archive written by GNU tar itself.
std::map<std::string, Seen> list_gnu_tar(const std::string& format) {
  tests::support::TempDir dir;
  const auto src = dir / "src";
  const std::string deep = "d/" + std::string(90, 'x') + "/" + std::string(60, 'y');
  std::filesystem::create_directories(src / deep);
  tests::support::write_file(src / deep / "file.txt", "long named body");
  tests::support::write_file(src / "plain", "plain body");
  // The mode 0751 must come back as "751".
  std::filesystem::permissions(src / "plain", std::filesystem::perms(0751));
  std::vector<std::string> argv = {
      "tar", "--format=" + format,       "--owner=0", "--group=0", "-C", src.string(),
      "-cf", (dir / "out.tar").string(), "plain",     "d"};
  // A ustar header cannot hold a link name this long.
  if (format != "ustar") {
    std::filesystem::create_symlink("../" + std::string(110, 'z'), src / "link");
    argv.push_back("link");
  }
  // argv[7] is the path given after -cf, the archive tar writes.
  const auto archive = argv[7];
  const int status = tests::support::run_program(argv);
  EXPECT_EQ(status, 0);
  std::map<std::string, Seen> out;
  auto file = support::FileReader::open(archive);
  if (!file) {
    ADD_FAILURE() << file.error().debug();
    return out;
  }
  const auto got = list(*file);
  // The format name is shown if the listing fails.
  EXPECT_EQ(got.error, "") << format;
  for (const auto& m : got.members) out[m.path] = m;
  return out;
}

TEST(TarReader, ReadsWhatGnuTarWrites) {
  // Each format has to give the same paths, bodies and types. The directory member's path keeps
  // its trailing slash, and the link exists only in the formats that can store its 113-character
  // target.
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    const auto members = list_gnu_tar(format);
    const std::string deep = "d/" + std::string(90, 'x') + "/" + std::string(60, 'y');
    ASSERT_TRUE(members.contains("plain")) << format;
    EXPECT_EQ(members.at("plain"), (Seen{'0', "plain", "", 10, "plain body", "751"})) << format;
    ASSERT_TRUE(members.contains(deep + "/file.txt")) << format;
    EXPECT_EQ(members.at(deep + "/file.txt").body, "long named body") << format;
    EXPECT_EQ(members.at(deep + "/file.txt").type, '0') << format;
    ASSERT_TRUE(members.contains(deep + "/")) << format;
    EXPECT_EQ(members.at(deep + "/").type, '5') << format;
    if (format == "ustar") continue;
    ASSERT_TRUE(members.contains("link")) << format;
    EXPECT_EQ(members.at("link").type, '2');
    EXPECT_EQ(members.at("link").link_name, "../" + std::string(110, 'z'));
  }
}

// An octal field may have leading spaces and ends at the first NUL or space: "644\0garb" gives
// 0644. With 0x80 in the first byte the rest is read as base-256, so the trailing 0x01 0x00 gives
// 256. No digits, a space between digits, the digit 8, and "\xff\xff" all give nullopt.
TEST(TarNumbers, OctalAndBase256Fields) {
  EXPECT_EQ(parse_tar_number(std::string_view("0000644\0", 8)), 0644u);
  EXPECT_EQ(parse_tar_number(std::string_view("   644  ", 8)), 0644u);
  EXPECT_EQ(parse_tar_number(std::string_view("644\0garb", 8)), 0644u);
  EXPECT_EQ(parse_tar_number(std::string_view("\x80\0\0\0\0\0\0\0\0\0\x01\x00", 12)), 256u);
  EXPECT_EQ(parse_tar_number(std::string_view("\0\0\0\0", 4)), std::nullopt);
  EXPECT_EQ(parse_tar_number("64 4"), std::nullopt);
  EXPECT_EQ(parse_tar_number("648"), std::nullopt);
  EXPECT_EQ(parse_tar_number("\xff\xff"), std::nullopt);
}

}  // namespace
}  // namespace delta_update
