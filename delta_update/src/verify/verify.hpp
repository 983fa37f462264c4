#pragma once

// Verification of an installed tree against the package manifest stored
// with its install record: every described file must be present with the
// right content or link target. Nothing on disk is changed.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <variant>

#include "delta_update/src/lib/manifest.hpp"
#include "support/io_error.hpp"
#include "support/tagged_union.hpp"

namespace delta_update {

// The alternatives of FileStatus, declared before it so that its base can name them.
struct FileStatusAlternatives {
  // The content hash or the link target matches.
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  // Described as Deleted, but present.
  struct Leftover {
    bool operator==(const Leftover&) const = default;
  };
  // Described, but not found by the walk.
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  // The actual lower-case hex SHA-256, or the actual link target.
  struct Mismatch {
    std::string actual;
    bool operator==(const Mismatch&) const = default;
  };
  // The file could not be opened or read, or its link not read.
  struct Io {
    support::IoError error;
    bool operator==(const Io&) const = default;
  };
};

struct FileStatus
    : FileStatusAlternatives,
      support::TaggedUnion<FileStatusAlternatives::Ok, FileStatusAlternatives::Leftover,
                           FileStatusAlternatives::Missing, FileStatusAlternatives::Mismatch,
                           FileStatusAlternatives::Io> {
  using TaggedUnion::TaggedUnion;
  // Missing, Mismatch and Io make the whole report fail.
  bool is_failure() const { return is<Missing>() || is<Mismatch>() || is<Io>(); }
};

struct VerifyReport {
  bool failed = false;
  // Keyed by the manifest's path text.
  std::unordered_map<std::string, FileStatus> files;

  bool operator==(const VerifyReport&) const = default;
};

// Walks `root` without following links below it and checks each file the
// manifest describes; files it does not describe are not reported, and a
// Deleted entry whose file is absent gets no status. Contents are hashed
// in parallel on the process-wide worker pool; the call returns once every
// job has finished, and the waiting thread runs pending jobs itself, so a
// pool of one thread finishes. Never fails as a whole.
VerifyReport verify(std::filesystem::path root, const Manifest& manifest);

}  // namespace delta_update
