#include "delta_update/src/apply/deferred.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include <oneapi/tbb/task_group.h>

#include "delta_update/src/apply/archive_entry.hpp"
#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/apply/file_hash.hpp"
#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/apply/zucchini.hpp"
#include "support/broken_invariant.hpp"
#include "support/debug_text.hpp"
#include "support/os/os.hpp"

namespace delta_update {

namespace {

using support::IoError;
using support::os::os;
using Outcome = support::Result<void, DeltaError>;

support::unexpected<DeltaError> io_failure(IoError error) {
  return support::fail(DeltaError::io(std::move(error)));
}

// Fails when a symbolic link lies on the way from the new tree's root to the
// file named by `parts`; a missing directory ends the check, since nothing
// can be followed there.
support::Result<void, IoError> refuse_links(TreeHandle& new_tree,
                                            const std::vector<std::string>& parts) {
  auto dir = open_tree_dir(new_tree, std::span(parts).first(parts.size() - 1), false);
  if (!dir) {
    if (dir.error().raw_os_error() == ENOENT) return {};
    return support::fail(dir.error());
  }
  struct stat st {};
  if (os().fstatat(dir->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return support::fail(IoError::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return support::fail(IoError::from_os(ELOOP));
  return {};
}

bool kernel_copy_unsupported(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
         error == EPERM || error == EBADF;
}

// Copies from the current offset of `in` to its end: copy_file_range, then
// sendfile, then plain reads and writes, each taking over where the
// previous one stopped.
support::Result<void, IoError> copy_bytes(int in, int out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  bool any = false;
  while (true) {
    ssize_t n = support::os::retry_interrupted(
        [&] { return os().copy_file_range(in, nullptr, out, nullptr, kChunk, 0); });
    if (n > 0) {
      any = true;
      continue;
    }
    if (n == 0) {
      if (any) return {};
      break;  // files that claim to be empty (procfs and the like) are read instead
    }
    if (kernel_copy_unsupported(errno)) break;
    return support::fail(IoError::last_os_error());
  }
  while (true) {
    ssize_t n =
        support::os::retry_interrupted([&] { return os().sendfile(out, in, nullptr, kChunk); });
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) break;
    return support::fail(IoError::last_os_error());
  }
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto n = support::os::read_some(in, buffer.data(), buffer.size());
    if (!n) return support::fail(std::move(n.error()));
    if (*n == 0) return {};
    if (auto written = support::os::write_all(out, buffer.data(), *n); !written) return written;
  }
}

// The system's file copy from the open old file `in`, which must be a
// regular file (symbolic links were followed when it was opened); the
// target, never itself a link, is created or truncated and gets the
// source's permission bits.
support::Result<void, IoError> copy_file(int in, int dir_fd, const std::string& name) {
  struct stat st {};
  if (os().fstat(in, &st) != 0) return support::fail(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return support::fail(IoError::fixed(
        support::IoErrorKind::InvalidInput,
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  const mode_t permissions = written_mode(st.st_mode);
  auto out = open_at(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, permissions);
  if (!out) return support::fail(out.error());
  struct stat out_st {};
  if (os().fstat(out->get(), &out_st) != 0) return support::fail(IoError::last_os_error());
  if (S_ISREG(out_st.st_mode)) {
    if (auto r = set_written_mode(out->get(), st.st_mode); !r) return r;
  }
  return copy_bytes(in, out->get());
}

support::unexpected<DeltaError> escape_failure() {
  return support::fail(DeltaError::invalid_format(invalid_format::kManifestPathEscapesTree));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Outcome reserve(ApplyTrees& trees, std::uint64_t bytes) {
  if (auto r = trees.reserve(bytes); !r) return io_failure(std::move(r.error()));
  return {};
}

// The old file of `rel`, beneath the old tree.
support::Result<UniqueFd, DeltaError> open_old(ApplyTrees& trees, const std::string& rel) {
  auto file = open_old_file(trees.old_tree(), rel);
  if (file) return std::move(*file);
  if (escapes_tree(file.error())) return escape_failure();
  return io_failure(std::move(file.error()));
}

Outcome apply_existing(const std::string& key, const FileHash& hash, ApplyTrees& trees) {
  const auto parts = tree_components(key);
  if (!parts) return escape_failure();
  const std::string rel = join(*parts);
  const std::filesystem::path old_file = trees.old_tree().path() / rel;

  std::optional<TreeDir> parent;
  if (!parts->empty()) {
    auto dir = open_tree_dir(trees.new_tree(), std::span(*parts).first(parts->size() - 1), true);
    if (!dir) return io_failure(dir.error());
    parent = std::move(*dir);
  }

  // The old file is opened once: what was hashed is what is copied.
  auto in = open_old(trees, rel);
  if (!in) return support::fail(std::move(in.error()));
  if (auto checked = check_fd_hash(hash, old_file, in->get()); !checked) return checked;

  // A key that names the tree itself names a directory.
  if (!parent) return io_failure(IoError::from_os(EISDIR));
  struct stat st {};
  if (os().fstat(in->get(), &st) != 0) return io_failure(IoError::last_os_error());
  if (S_ISREG(st.st_mode)) {
    if (auto counted = reserve(trees, static_cast<std::uint64_t>(st.st_size)); !counted) {
      return counted;
    }
  }
  if (auto copied = copy_file(in->get(), parent->get(), parts->back()); !copied) {
    return io_failure(copied.error());
  }
  return {};
}

Outcome apply_zucchini(const std::string& key, const ManifestPatch& patch,
                       const DeferredContext& context, ApplyTrees& trees) {
  if (!path_file_name(key)) {
    return support::fail(
        DeltaError::invalid_format(invalid_format::kManifestCouldNotAppendPatchSuffix));
  }
  const auto parts = tree_components(key);
  if (!parts) return escape_failure();
  const std::string rel = join(*parts);
  const std::filesystem::path old_file = trees.old_tree().path() / rel;
  const std::filesystem::path new_file = trees.new_tree().path() / rel;
  const std::string patch_name = parts->back() + "." + std::string(kZucchiniPatchSuffix);
  const std::filesystem::path staged = new_file.native() + "." + std::string(kZucchiniPatchSuffix);

  // The patcher gets the old file as the descriptor opened and checked here,
  // so nothing it reads was looked up again.
  auto old = open_old(trees, rel);
  if (!old) return support::fail(std::move(old.error()));
  struct stat st {};
  if (os().fstat(old->get(), &st) != 0) return io_failure(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return io_failure(IoError::custom(support::IoErrorKind::InvalidInput, "not a regular file"));
  }
  const std::string old_by_fd = "/proc/self/fd/" + std::to_string(old->get());

  // The patcher opens the new file by its path, so the way there must hold
  // no link. No directory is created: the staged patch lies beside it.
  if (auto checked = refuse_links(trees.new_tree(), *parts); !checked) {
    return io_failure(checked.error());
  }
  if (auto counted = reserve(trees, patch.length); !counted) return counted;

  auto exit = run_child(zucchini_command(context.zucchini_path, old_by_fd, staged, new_file),
                        {old->get()}, context.zucchini_time_limit);
  if (!exit) return io_failure(exit.error());
  if (!exit->success()) {
    return support::fail(DeltaError::patch_failed(support::utf8_lossy(old_file.native())));
  }
  old->reset();

  // What the patcher wrote is installed only when it is what the manifest
  // promised; it is read, and the patch removed, through the directory.
  auto dir = open_tree_dir(trees.new_tree(), std::span(*parts).first(parts->size() - 1), false);
  if (!dir) return io_failure(dir.error());
  auto written = open_at(dir->get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!written) return io_failure(written.error());
  if (auto checked = check_fd_hash(patch.hash, new_file, written->get()); !checked) return checked;

  if (os().unlinkat(dir->get(), patch_name.c_str(), 0) != 0) {
    return io_failure(IoError::last_os_error());
  }
  return {};
}

class Pass {
 public:
  Pass(std::span<const DeferredEntry> items, const DeferredContext& context,
       DeferredProgress& progress)
      : items_(items), context_(context), progress_(progress) {}

  // The first half runs on this thread and the second is offered to the
  // pool; the wait runs it here unless another thread took it, so on one
  // thread the items run in list order.
  Outcome run(std::size_t begin, std::size_t end) {
    if (stop_.load()) return {};
    if (end - begin == 1) return run_item(items_[begin]);
    const std::size_t mid = begin + (end - begin) / 2;
    Outcome second;
    tbb::task_group group;
    group.run([&] { second = run(mid, end); });
    Outcome first = run(begin, mid);
    group.wait();
    return first ? second : first;
  }

 private:
  Outcome run_item(const DeferredEntry& item) {
    auto done = apply_deferred_entry(item, context_);
    if (!done) {
      // A later failure than the first is dropped. The flag is read and then
      // set, so failures at the same moment all go up, and the split keeps
      // the one first in the list.
      if (stop_.load()) return {};
      progress_.item_failing();
      stop_.store(true);
      return done;
    }
    progress_.item_succeeded(items_.size());
    return {};
  }

  std::span<const DeferredEntry> items_;
  const DeferredContext& context_;
  DeferredProgress& progress_;
  std::atomic<bool> stop_{false};
};

}  // namespace

double deferred_fraction(double archive_weight, std::uint64_t deferred_done,
                         std::uint64_t item_count) {
  const double share =
      static_cast<double>(deferred_done) * (1.0 - archive_weight) / static_cast<double>(item_count);
  return std::min(archive_weight + share, 1.0);
}

DeferredList collect_deferred_entries(const Manifest& manifest) {
  DeferredList list;
  for (const auto& [path, entry] : manifest.files) {
    if (entry.is<ManifestEntry::Existing>() || entry.is<ManifestEntry::Zucchini>()) {
      list.push_back(DeferredEntry{&path, &entry});
    }
  }
  return list;
}

support::Result<void, DeltaError> apply_deferred_entries(std::span<const DeferredEntry> items,
                                                         const DeferredContext& context,
                                                         DeferredProgress& progress) {
  if (items.empty()) return {};
  try {
    Pass pass(items, context, progress);
    return pass.run(0, items.size());
  } catch (const std::exception&) {
    return io_failure(IoError::custom(support::IoErrorKind::Other, "background task failed"));
  }
}

support::Result<void, DeltaError> apply_deferred_entry(const DeferredEntry& item,
                                                       const DeferredContext& context) {
  std::optional<ApplyTrees> own;
  ApplyTrees* trees = context.trees;
  if (trees == nullptr) trees = &own.emplace(context.old_dir, context.new_dir);
  if (const auto* existing = item.entry->get_if<ManifestEntry::Existing>()) {
    return apply_existing(*item.path, existing->hash, *trees);
  }
  if (const auto* zucchini = item.entry->get_if<ManifestEntry::Zucchini>()) {
    return apply_zucchini(*item.path, zucchini->patch, context, *trees);
  }
  support::unreachable();
}

}  // namespace delta_update
