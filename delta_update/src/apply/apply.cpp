/*
 * Applies one package file to an old tree to build a new tree, then runs the deferred pass.
 * `apply_keeping_manifest` opens the package, takes its size, sends 10%, and puts the progress
 * behind a shared mutex. It then calls `read_package`, which decodes the stream through a 64 KiB
 * `BufferedReader` into a `TarReader`. `read_package` takes the manifest from the first member,
 * checks that every key stays inside the trees, writes each further member through
 * `apply_archive_entry`, records which entries got one, and drains the stream. After the package
 * is closed, entries that needed a member but got none are refused, progress is raised to the
 * archive weight, and the deferred entries run while a `DeferredReporter` counts them.
 */
#include "delta_update/src/apply/apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "delta_update/src/apply/archive_entry.hpp"
#include "delta_update/src/apply/deferred.hpp"
#include "delta_update/src/apply/package_stream.hpp"
#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/lib/path.hpp"
#include "delta_update/src/lib/tar.hpp"
#include "support/byte_stream.hpp"
#include "support/debug_text.hpp"
#include "support/kill_point.hpp"
#include "support/os/os.hpp"

namespace delta_update {

namespace {

using support::IoError;
using support::IoErrorKind;
using support::Result;
using support::os::os;

// Shared by `BufferedReader` and `drain` as the size of their buffers.
constexpr std::size_t kArchiveBuffer = 64 * 1024;

DeltaError io(IoError error) { return DeltaError::io(std::move(error)); }

// A 64 KiB read buffer between the decoded stream and the archive reader.
// Reads at least as large as the buffer bypass it.
class BufferedReader final : public support::ByteReader {
 public:
  explicit BufferedReader(support::ByteReader& inner) : inner_(inner), buffer_(kArchiveBuffer) {}

  // Returns no more than what is buffered, so a call may return fewer bytes than asked for while
  // the stream still has more.
  Result<std::size_t, IoError> read(char* data, std::size_t size) override {
    // A zero-size read returns at once, so it never refills the buffer or reaches the inner
    // stream.
    if (size == 0) return 0;
    if (pos_ == end_) {
      if (size >= buffer_.size()) return inner_.read(data, size);
      auto n = inner_.read(buffer_.data(), buffer_.size());
      // On failure `pos_` and `end_` stay equal, so the next call tries to refill again.
      if (!n) return support::fail(std::move(n.error()));
      pos_ = 0;
      end_ = *n;
      // At end of stream `pos_` and `end_` are both 0, so each later call asks the inner reader
      // again and gets 0.
      if (end_ == 0) return 0;
    }
    // For example, with end_ = 100, pos_ = 40 and size = 100, 60 bytes are copied and `pos_`
    // becomes 100, which forces a refill on the next call.
    const std::size_t n = std::min(size, end_ - pos_);
    std::memcpy(data, buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  support::ByteReader& inner_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Counts the deferred pass's items into the apply progress.
class DeferredReporter final : public DeferredProgress {
 public:
  explicit DeferredReporter(SharedApplyProgress& progress) : progress_(progress) {}

  // With archive_weight 0.8, item_count 4 and the second success, the fraction is 0.8 + 2 * 0.2 /
  // 4 = 0.9, which becomes 10 + floor(80.1) = 90 percent.
  void item_succeeded(std::uint64_t item_count) override {
    progress_.with([item_count](ApplyProgress& p) {
      ++p.deferred_done;
      report_apply_progress(p, deferred_fraction(p.archive_weight, p.deferred_done, item_count));
    });
  }

 private:
  SharedApplyProgress& progress_;
};

// A Zucchini key without a file name (such as "..") is left to the entry and
// the deferred pass, which refuse it with their own "could not append patch
// suffix" texts before any path is formed.
bool manifest_paths_stay_inside(const Manifest& manifest) {
  // One key whose components `tree_components` refuses fails the whole manifest, before any member
  // is written.
  return std::all_of(manifest.files.begin(), manifest.files.end(), [](const auto& file) {
    if (file.second.template is<ManifestEntry::Zucchini>() && !path_file_name(file.first)) {
      return true;
    }
    return tree_components(file.first).has_value();
  });
}

// Entries that exist only through their member.
bool needs_member(const ManifestEntry& entry) {
  // Existing and Zucchini entries are not listed here, because the deferred pass handles them
  // without a member of their own.
  return entry.is<ManifestEntry::New>() || entry.is<ManifestEntry::Bsdiff>() ||
         entry.is<ManifestEntry::Link>();
}

// Reads and discards everything after the last archive member until the stream returns 0, retrying
// on Interrupted, so the package is consumed to its end before `read_package` returns.
Result<void, IoError> drain(support::ByteReader& stream) {
  std::vector<char> sink(kArchiveBuffer);
  for (;;) {
    auto n = stream.read(sink.data(), sink.size());
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n == 0) return {};
  }
}

// What reading the package yields; the deferred list and `given` point into
// the manifest.
struct PackageContents {
  // `deferred` and `given` hold pointers into this manifest, so they stay valid only while it is
  // left unchanged.
  Manifest manifest;
  DeferredList deferred;
  // Entries that had a member.
  std::unordered_set<const ManifestEntry*> given;
};

// Steps while the package is open: container, manifest, members, drain.
// The stream and with it the package file are closed when this returns.
Result<void, DeltaError> read_package(std::unique_ptr<CountingFileReader> file, ApplyTrees& trees,
                                      SharedApplyProgress& progress, PackageContents& contents) {
  Manifest& manifest = contents.manifest;
  DeferredList& deferred = contents.deferred;
  const std::uint64_t total = file->total();
  // Both values are taken before `file` is moved into the stream. The byte count is loaded through
  // this handle as reading goes on.
  const auto bytes_read = file->bytes_read();
  auto stream = open_package_stream(std::move(file));
  if (!stream) return support::fail(io(std::move(stream.error())));
  BufferedReader buffered(*stream);
  TarReader archive(buffered);

  // The first member must be `delta_manifest.json`. An archive with no members at all also ends
  // here as a missing manifest.
  auto first = archive.next();
  if (!first) return support::fail(io(std::move(first.error())));
  if (*first == nullptr || !same_path((*first)->path(), "delta_manifest.json")) {
    return support::fail(DeltaError::missing_manifest());
  }
  auto parsed = read_manifest_member(**first);
  if (!parsed) return support::fail(std::move(parsed.error()));
  manifest = std::move(*parsed);
  // Every path below is one of these keys, so none leads outside the trees.
  if (!manifest_paths_stay_inside(manifest)) {
    return support::fail(DeltaError::invalid_format(invalid_format::kPathEscapesTree));
  }

  // The deferred list is built before the first report, because whether it is empty decides the
  // archive weight.
  deferred = collect_deferred_entries(manifest);
  progress.with([&](ApplyProgress& p) {
    p.archive_weight = deferred.empty() ? 1.0 : 0.8;
    // For example, with total 1000, 250 bytes read and deferred entries present, 0.25 * 0.8 = 0.2
    // is reported as 10 + floor(17.8) = 27 percent. The max with 1 avoids dividing by zero for an
    // empty file.
    const double share = std::min(static_cast<double>(bytes_read->load()) /
                                      static_cast<double>(std::max<std::uint64_t>(total, 1)),
                                  1.0);
    report_apply_progress(p, share * p.archive_weight);
  });

  for (;;) {
    auto next = archive.next();
    if (!next) return support::fail(io(std::move(next.error())));
    TarMember* member = *next;
    if (member == nullptr) break;

    // A member `files/a/b` gives the key `a/b`. Any member outside `files` fails the whole read.
    const auto components = path_components(member->path());
    if (components.empty() || components.front() != "files") {
      return support::fail(DeltaError::invalid_format(invalid_format::kPathMustStartWithFiles));
    }
    // The manifest's keys are written as they stand, so is the lookup.
    const std::string relative(path_after_first_component(member->path()));
    if (!support::is_valid_utf8(relative)) {
      return support::fail(DeltaError::invalid_format(invalid_format::kInvalidUtf8Path));
    }
    // Only keys from the manifest are accepted, so every write goes to a path that already passed
    // the containment check.
    const auto found = manifest.files.find(relative);
    if (found == manifest.files.end()) {
      return support::fail(DeltaError::invalid_format(invalid_format::kNotInManifest));
    }
    if (auto applied = apply_archive_entry(found->second, trees, relative, *member); !applied) {
      return support::fail(std::move(applied.error()));
    }
    // A second member with the same key is applied again, but the set keeps a single record of it.
    contents.given.insert(&found->second);
    UB_KILL_POINT("apply_member");
  }

  // Draining goes through `buffered`, so bytes already sitting in its buffer are consumed first.
  if (auto drained = drain(buffered); !drained) {
    return support::fail(io(std::move(drained.error())));
  }
  return {};
}

// A New, Bsdiff or Link entry without a member would leave its file out of
// the new tree.
Result<void, DeltaError> check_members_given(const PackageContents& contents) {
  // Runs only after the whole archive has been read, because a member may appear anywhere after
  // the manifest.
  for (const auto& [path, entry] : contents.manifest.files) {
    if (needs_member(entry) && !contents.given.contains(&entry)) {
      return support::fail(DeltaError::invalid_format(invalid_format::kMissingArchiveMember));
    }
  }
  return {};
}

}  // namespace

// Same as `apply_keeping_manifest`, but the returned manifest is discarded.
Result<void, DeltaError> apply(const ApplyOptions& options, const std::filesystem::path& old_dir,
                               const std::filesystem::path& new_dir,
                               const std::filesystem::path& package_path,
                               TaskProgressReporter progress) {
  auto applied =
      apply_keeping_manifest(options, old_dir, new_dir, package_path, std::move(progress));
  if (!applied) return support::fail(std::move(applied.error()));
  return {};
}

Result<Manifest, DeltaError> apply_keeping_manifest(const ApplyOptions& options,
                                                    const std::filesystem::path& old_dir,
                                                    const std::filesystem::path& new_dir,
                                                    const std::filesystem::path& package_path,
                                                    TaskProgressReporter progress) {
  auto file = support::FileReader::open(package_path.string());
  if (!file) return support::fail(io(std::move(file.error())));
  struct stat info {};
  // The file size becomes the denominator of the archive-reading share of progress.
  if (os().fstat(file->fd(), &info) != 0) return support::fail(io(IoError::last_os_error()));
  const auto total = static_cast<std::uint64_t>(info.st_size);

  // Raises the reporter to 10 only from below, so a reporter already at 50 is left as it is and
  // nothing is sent.
  if (progress.last_percent <= 9) {
    progress.last_percent = 10;
    progress.send(10);
  }

  // Shared ownership, because the counting reader receives `shared` as well as this function.
  auto shared = std::make_shared<SharedApplyProgress>(ApplyProgress{std::move(progress)});
  PackageContents contents;
  // A tree fd of -1 makes the tree open itself from its path.
  ApplyTrees trees(old_dir, new_dir, options.old_tree_fd, options.new_tree_fd);
  if (auto read =
          read_package(std::make_unique<CountingFileReader>(std::move(*file), total, shared), trees,
                       *shared, contents);
      !read) {
    return support::fail(std::move(read.error()));
  }
  if (auto given = check_members_given(contents); !given) {
    return support::fail(std::move(given.error()));
  }
  // Once the archive is fully read, progress reaches the archive weight exactly. For 0.8 that is
  // 10 + floor(71.2) = 81 percent; for 1.0 it is 99.
  shared->with([](ApplyProgress& p) { report_apply_progress(p, p.archive_weight); });

  DeferredReporter reporter(*shared);
  // The context points at the same `trees`, so the deferred pass counts its writes against the
  // same free-space reservation as the archive entries.
  const DeferredContext context{old_dir, new_dir, options.zucchini_path, &trees,
                                options.zucchini_time_limit};
  if (auto pass = apply_deferred_entries(contents.deferred, context, reporter); !pass) {
    return support::fail(std::move(pass.error()));
  }

  // A fraction of 1.0 maps to 99 percent, the highest value that is ever sent.
  shared->report(1.0);
  return std::move(contents.manifest);
}

}  // namespace delta_update
