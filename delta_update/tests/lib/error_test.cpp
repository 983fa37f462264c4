/*
 * Checks that DeltaError prints each of its variants in three forms: a compact debug form, a
 * display form equal to it, and an indented alternate form. It also checks that InvalidFormat
 * keeps a view of its static text without copying it, and that an ErrorChain carries the error as
 * its own type with no causes.
 */
#include "delta_update/src/lib/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/error_chain.hpp"

namespace delta_update {
namespace {

using support::IoError;
using support::IoErrorKind;

// The compact text is expected from both debug and display.
struct Case {
  DeltaError error;
  std::string_view compact;
  std::string_view alternate;
};

TEST(DeltaError, DiagnosticFormsOfEveryVariant) {
  // A path with a 0xFF byte goes through debug_path, which shows it in quotes as \xFF. The debug
  // forms then escape those quotes and backslashes once more.
  const std::string hash_text = fmt::format("expected hash '{}' for '{}', actually '{}'", "ab12",
                                            support::debug_path("/opt/tree/lib/\xffx.so"), "cd34");
  const Case cases[] = {
      {DeltaError::missing_manifest(), "MissingManifest", "MissingManifest"},
      {DeltaError::invalid_format(invalid_format::kNewFileMustBeRegular),
       R"(InvalidFormat("new file must be a regular tar entry"))",
       "InvalidFormat(\n    \"new file must be a regular tar entry\",\n)"},
      {DeltaError::invalid_format(invalid_format::kInvalidUtf8Path),
       R"(InvalidFormat("invalid utf8 path in archive"))",
       "InvalidFormat(\n    \"invalid utf8 path in archive\",\n)"},
      {DeltaError::invalid_format(invalid_format::kManifestTypeMustBeNew),
       R"(InvalidFormat("unexpected file in archive: manifest type must be 'new', 'zucchini' or 'bsdiff'"))",
       "InvalidFormat(\n    \"unexpected file in archive: manifest type must be 'new', 'zucchini' "
       "or 'bsdiff'\",\n)"},
      {DeltaError::patch_failed(hash_text),
       R"(PatchFailed("expected hash 'ab12' for '\"/opt/tree/lib/\\xFFx.so\"', actually 'cd34'"))",
       "PatchFailed(\n    \"expected hash 'ab12' for '\\\"/opt/tree/lib/\\\\xFFx.so\\\"', "
       "actually 'cd34'\",\n)"},
      {DeltaError::patch_failed("say \"hi\"\nthen\tgo"), R"(PatchFailed("say \"hi\"\nthen\tgo"))",
       "PatchFailed(\n    \"say \\\"hi\\\"\\nthen\\tgo\",\n)"},
      {DeltaError::io(IoError::from_os(ENOENT)),
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))",
       "Io(\n    Os { code: 2, kind: NotFound, message: \"No such file or directory\" },\n)"},
      {DeltaError::io(IoError::custom(IoErrorKind::Other, "hash worker exited")),
       R"(Io(Custom { kind: Other, error: "hash worker exited" }))",
       "Io(\n    Custom { kind: Other, error: \"hash worker exited\" },\n)"},
      {DeltaError::io(IoError::fixed(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")),
       R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))",
       "Io(\n    Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" },\n)"},
      {DeltaError::io(IoError::bare(IoErrorKind::NotFound)), "Io(Kind(NotFound))",
       "Io(\n    Kind(NotFound),\n)"},
      {DeltaError::json(
           support::json::Error("missing field `files`", support::json::Position{1, 27})),
       R"(Json(Error("missing field `files`", line: 1, column: 27)))",
       "Json(\n    Error(\"missing field `files`\", line: 1, column: 27),\n)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.compact);
    EXPECT_EQ(c.error.display(), c.compact);
    EXPECT_EQ(c.error.debug_alternate(), c.alternate);
  }
}

TEST(DeltaError, InvalidFormatKeepsTheStaticText) {
  const auto error = DeltaError::invalid_format(invalid_format::kNotInManifest);
  ASSERT_TRUE(error.is<DeltaError::InvalidFormat>());
  // Equal data pointers show that the error holds a view of the constant itself, not a copy of its
  // text.
  EXPECT_EQ(error.get_if<DeltaError::InvalidFormat>()->text.data(),
            invalid_format::kNotInManifest.data());
}

TEST(DeltaError, TravelsThroughTheErrorChainAsItself) {
  const auto error = DeltaError::io(IoError::custom(IoErrorKind::InvalidData, "Invalid Data"));
  const auto chain = support::ErrorChain::from(error);
  ASSERT_TRUE(chain.is<DeltaError>());
  EXPECT_EQ(*chain.get<DeltaError>(), error);
  EXPECT_EQ(chain.display(), R"(Io(Custom { kind: InvalidData, error: "Invalid Data" }))");
  // An error made straight from a DeltaError has no causes below it.
  EXPECT_TRUE(chain.causes().empty());
}

}  // namespace
}  // namespace delta_update
