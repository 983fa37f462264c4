#pragma once

// The one error type of package application and of reading a package's
// manifest.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/debug_text.hpp"
#include "support/io_error.hpp"
#include "support/json.hpp"
#include "support/tagged_union.hpp"

namespace delta_update {

// The fixed texts of `DeltaError::InvalidFormat`.
namespace invalid_format {
inline constexpr std::string_view kPathMustStartWithFiles =
    "unexpected file in archive: path must start with files/";
inline constexpr std::string_view kInvalidUtf8Path = "invalid utf8 path in archive";
inline constexpr std::string_view kNotInManifest = "unexpected file in archive: not in manifest";
inline constexpr std::string_view kManifestTypeMustBeNew =
    "unexpected file in archive: manifest type must be 'new', 'zucchini' or 'bsdiff'";
inline constexpr std::string_view kNewFileMustBeRegular = "new file must be a regular tar entry";
inline constexpr std::string_view kArchiveCouldNotAppendPatchSuffix =
    "unexpected file in archive: could not append patch suffix";
inline constexpr std::string_view kManifestCouldNotAppendPatchSuffix =
    "unexpected file in manifest: could not append patch suffix";
inline constexpr std::string_view kManifestTooLarge =
    "unexpected file in archive: manifest larger than 64 MiB";
}  // namespace invalid_format

// Display and diagnostic text are the same:
//   MissingManifest
//   InvalidFormat("new file must be a regular tar entry")
//   PatchFailed("expected hash 'ab' for '\"/x\"', actually 'cd'")
//   Io(Custom { kind: Other, error: "hash worker exited" })
//   Json(Error("missing field `files`", line: 1, column: 27))
// The alternatives of DeltaError, declared before it so that its base can name them.
struct DeltaErrorAlternatives {
  struct MissingManifest {
    bool operator==(const MissingManifest&) const = default;
  };
  struct InvalidFormat {
    std::string_view text;  // one of the static texts above
    bool operator==(const InvalidFormat&) const = default;
  };
  struct PatchFailed {
    std::string text;
    bool operator==(const PatchFailed&) const = default;
  };
  struct Io {
    support::IoError error;
    bool operator==(const Io&) const = default;
  };
  struct Json {
    support::json::Error error;
    bool operator==(const Json&) const = default;
  };
};

class DeltaError
    : public DeltaErrorAlternatives,
      public support::TaggedUnion<DeltaErrorAlternatives::MissingManifest,
                                  DeltaErrorAlternatives::InvalidFormat,
                                  DeltaErrorAlternatives::PatchFailed, DeltaErrorAlternatives::Io,
                                  DeltaErrorAlternatives::Json> {
 public:
  using TaggedUnion::TaggedUnion;

  static DeltaError missing_manifest() { return MissingManifest{}; }
  static DeltaError invalid_format(std::string_view static_text) {
    return InvalidFormat{static_text};
  }
  static DeltaError patch_failed(std::string text) { return PatchFailed{std::move(text)}; }
  static DeltaError io(support::IoError error) { return Io{std::move(error)}; }
  static DeltaError json(support::json::Error error) { return Json{std::move(error)}; }

  support::DebugNode debug_node() const;
  std::string display() const;
  std::string debug() const;
  // The alternate (multi-line) diagnostic form.
  std::string debug_alternate() const;
};

}  // namespace delta_update
