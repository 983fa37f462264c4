#include "delta_update/src/verify/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <oneapi/tbb/task_group.h>

#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/apply/file_hash.hpp"
#include "support/broken_invariant.hpp"
#include "support/channel.hpp"
#include "support/debug_text.hpp"
#include "support/os/dir_walk.hpp"
#include "support/result.hpp"

namespace delta_update {

namespace {

namespace fs = std::filesystem;
using support::IoError;
using support::IoErrorKind;

using Message = std::pair<std::string, FileStatus>;
using ResultSender = support::Sender<Message>;

void send(const ResultSender& sender, std::string rel, FileStatus status) {
  if (!sender.send(Message{std::move(rel), std::move(status)})) {
    support::broken_invariant("invariant: channel cannot be disconnected yet");
  }
}

FileStatus io_status(IoError error) { return FileStatus{FileStatus::Io{std::move(error)}}; }

IoError background_task_failed() {
  return IoError::custom(IoErrorKind::Other, "background task failed");
}

// Links are followed as long as they stay inside the tree: a link described
// with a hash counts by its target's content, a link out of the tree is an
// Io status and nothing outside is read. Anything that is neither a file nor
// a directory is refused rather than read, so a FIFO or a device cannot
// stall or flood the job. `root_fd` -1: a root that is itself a file.
FileStatus hash_status(int root_fd, const std::string& rel, const fs::path& path,
                       std::string_view expected) {
  auto file = root_fd >= 0 ? open_tree_file_beneath(root_fd, rel) : open_tree_file(path);
  if (!file) return io_status(std::move(file.error()));
  // A directory fails here with its read error.
  auto digest = sha256_of_fd(file->get());
  if (!digest) return io_status(std::move(digest.error()));
  if (*digest == expected) return FileStatus{FileStatus::Ok{}};
  return FileStatus{FileStatus::Mismatch{std::move(*digest)}};
}

support::Result<std::string, IoError> read_link_at(int dir_fd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) return support::fail(IoError::last_os_error());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

FileStatus link_status(int dir_fd, const char* name, const std::string& expected) {
  auto target = read_link_at(dir_fd, name);
  if (!target) return io_status(std::move(target.error()));
  if (!support::is_valid_utf8(*target)) {
    return io_status(IoError::custom(
        IoErrorKind::Other,
        fmt::format("failed to convert link to string: {}", support::utf8_lossy(*target))));
  }
  if (*target == expected) return FileStatus{FileStatus::Ok{}};
  return FileStatus{FileStatus::Mismatch{std::move(*target)}};
}

// The hash text a content entry expects; none for Deleted and Link.
const std::string* expected_hash(const ManifestEntry& entry) {
  if (const auto* e = entry.get_if<ManifestEntry::New>()) return &e->hash.text;
  if (const auto* e = entry.get_if<ManifestEntry::Existing>()) return &e->hash.text;
  if (const auto* e = entry.get_if<ManifestEntry::Zucchini>()) return &e->patch.hash.text;
  if (const auto* e = entry.get_if<ManifestEntry::Bsdiff>()) return &e->patch.hash.text;
  return nullptr;
}

// The walk: one entry at a time on the calling thread, descending only into
// real directories, each opened below its parent without following a link.
class Walk final : public support::os::TreeVisitor {
 public:
  // `root_fd` is the root, open, or -1; it outlives the jobs.
  Walk(const fs::path& root, int root_fd, const Manifest& manifest, tbb::task_group& jobs,
       ResultSender sender)
      : root_(root),
        root_fd_(root_fd),
        manifest_(manifest),
        jobs_(jobs),
        sender_(std::move(sender)) {}

  // An unreadable directory, or a read error in it, ends that directory and
  // the walk goes on.
  void run() {
    if (root_fd_ < 0) {
      struct stat st {};
      // A root that is itself a file is the entry with the empty path.
      if (::stat(root_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        visit(AT_FDCWD, root_.c_str(), std::string(), root_);
      }
      return;
    }
    auto fd = support::os::open_at(root_fd_, ".", O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    support::os::walk_tree(std::move(*fd), *this);
  }

  // The number of statuses sent or still to come.
  std::size_t count() const { return count_; }

  // Every path below a name that is not UTF-8 is skipped.
  bool wanted(std::string_view name) override { return support::is_valid_utf8(name); }

  void entry(int dir_fd, const char* name, const std::string& rel) override {
    visit(dir_fd, name, rel, root_ / rel);
  }

 private:
  // A file, a link (to a directory too) or any other non-directory entry.
  void visit(int dir_fd, const char* name, std::string rel, fs::path full) {
    const auto found = manifest_.files.find(rel);
    if (found == manifest_.files.end()) return;
    const ManifestEntry& described = found->second;
    // Counted once its status is sent or its job queued, so an exception
    // here cannot leave the count ahead of the statuses.
    if (described.is<ManifestEntry::Deleted>()) {
      send(sender_, std::move(rel), FileStatus{FileStatus::Leftover{}});
      ++count_;
      return;
    }
    if (const auto* link = described.get_if<ManifestEntry::Link>()) {
      send(sender_, std::move(rel), link_status(dir_fd, name, link->target));
      ++count_;
      return;
    }
    const std::string* expected = expected_hash(described);
    try {
      jobs_.run([sender = sender_, root_fd = root_fd_, full = std::move(full), rel, expected] {
        FileStatus status;
        try {
          status = hash_status(root_fd, rel, full, *expected);
        } catch (...) {
          status = io_status(background_task_failed());
        }
        send(sender, rel, std::move(status));
      });
    } catch (...) {
      send(sender_, std::move(rel), io_status(background_task_failed()));
    }
    ++count_;
  }

  const fs::path& root_;
  int root_fd_;
  const Manifest& manifest_;
  tbb::task_group& jobs_;
  ResultSender sender_;
  std::size_t count_ = 0;
};

}  // namespace

VerifyReport verify(std::filesystem::path root, const Manifest& manifest) {
  auto [sender, receiver] = support::make_channel<Message>();
  tbb::task_group jobs;
  std::size_t expected_statuses = 0;
  // Every file is opened beneath the root, which stays open until the last
  // job has ended.
  auto root_dir = support::os::open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  const int root_fd = root_dir ? root_dir->get() : -1;
  {
    Walk walk(root, root_fd, manifest, jobs, std::move(sender));
    try {
      walk.run();
    } catch (...) {
      // What the walk did not reach is reported missing below.
    }
    expected_statuses = walk.count();
  }
  // Runs pending jobs on this thread while it waits, so the statuses are
  // all sent once it returns, whatever the size of the pool.
  jobs.wait();

  VerifyReport report;
  for (std::size_t i = 0; i < expected_statuses; ++i) {
    auto message = receiver.try_receive();
    if (!message) support::broken_invariant("invariant: every counted file sends one status");
    report.failed = report.failed || message->second.is_failure();
    report.files.insert_or_assign(std::move(message->first), std::move(message->second));
  }
  for (const auto& [path, entry] : manifest.files) {
    if (entry.is<ManifestEntry::Deleted>() || report.files.contains(path)) continue;
    report.files.emplace(path, FileStatus{FileStatus::Missing{}});
    report.failed = true;
  }
  return report;
}

}  // namespace delta_update
