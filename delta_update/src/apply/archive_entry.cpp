/*
 * Writes one archive member into the new tree according to its manifest entry.
 * `apply_archive_entry` refuses Deleted and Existing entries and renames a Zucchini member to its
 * staged `.zupatch` path. It then resolves the path into the root descriptor, the parent
 * components and a final name, opens or creates the parent directory, and dispatches: `apply_new`
 * copies the member while hashing it, `apply_bsdiff` rebuilds the file from the old tree, and any
 * other member goes to `extract_member`. Files are opened relative to directory descriptors with
 * `O_NOFOLLOW` on the final name, and the space a write needs is reserved before it happens.
 */
#include "delta_update/src/apply/archive_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "delta_update/src/apply/extract.hpp"
#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/apply/file_hash.hpp"
#include "support/os/os.hpp"
#include "varnoke_bsdiff/src/bsdiff_patch.hpp"
#include "varnoke_bsdiff/src/patch_io.hpp"

namespace delta_update {

using support::IoError;
using support::IoErrorKind;
using support::os::os;

namespace {

using Status = support::Result<void, DeltaError>;

DeltaError io(IoError error) { return DeltaError::io(std::move(error)); }

// Checks the path and opens the destination's parent directory, creating it
// and its missing ancestors unless the destination is the root itself.
support::Result<TreeTarget, DeltaError> resolve_target(TreeHandle& new_tree,
                                                       std::string_view relative_path) {
  // For example, `a/b/c` gives parents [a, b] and name `c`. A path that names the tree itself
  // yields no components and the name `.`.
  auto components = tree_components(relative_path);
  if (!components)
    return support::fail(DeltaError::invalid_format(invalid_format::kPathEscapesTree));
  auto root_fd = new_tree.fd();
  if (!root_fd) return support::fail(io(std::move(root_fd.error())));
  TreeTarget target;
  target.root = new_tree.path();
  target.root_fd = *root_fd;
  target.path = target.root / std::filesystem::path(std::string(relative_path));
  if (components->empty()) {
    target.name = ".";
  } else {
    target.name = std::move(components->back());
    components->pop_back();
  }
  target.parents = std::move(*components);
  return target;
}

support::Result<TreeDir, DeltaError> open_parent(const TreeTarget& target, bool create) {
  // With no parent components the root descriptor is borrowed, so no new directory is opened.
  if (target.parents.empty()) return TreeDir::borrowed(target.root_fd);
  auto dir = open_tree_dir(target.root_fd, target.root, target.parents, create);
  if (!dir) return support::fail(io(std::move(dir.error())));
  return TreeDir(std::move(*dir));
}

support::Result<UniqueFd, DeltaError> open_target(int parent_fd, const TreeTarget& target,
                                                  int flags) {
  // `O_NOFOLLOW` is always added, so a link sitting at the final name makes the open fail instead
  // of being followed.
  auto file = open_at(parent_fd, target.name.c_str(), flags | O_NOFOLLOW, 0666);
  if (!file) return support::fail(io(std::move(file.error())));
  return std::move(*file);
}

Status set_mode(int fd, std::uint32_t mode) {
  if (auto r = set_written_mode(fd, mode); !r) return support::fail(io(std::move(r.error())));
  return {};
}

Status reserve(ApplyTrees& trees, std::uint64_t bytes) {
  if (auto r = trees.reserve(bytes); !r) return support::fail(io(std::move(r.error())));
  return {};
}

Status apply_new(const FileHash& hash, const TreeTarget& target, int parent_fd, TarMember& member,
                 ApplyTrees& trees) {
  if (!member.is_regular_file()) {
    return support::fail(DeltaError::invalid_format(invalid_format::kNewFileMustBeRegular));
  }
  // Space is reserved for the full member size before anything is created.
  if (auto r = reserve(trees, member.size()); !r) return r;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL;
  auto file = open_target(parent_fd, target, kCreate);
  if (!file) {
    const auto* failed = file.error().get_if<DeltaError::Io>();
    // Only an Io failure with EEXIST leads to replacing the file; every other failure is returned
    // as it is.
    if (failed == nullptr || failed->error.raw_os_error() != EEXIST)
      return support::fail(file.error());
    // Left by an earlier attempt, or another entry kind: replace it. A link
    // is removed, never written through.
    if (os().unlinkat(parent_fd, target.name.c_str(), 0) != 0 && errno != ENOENT) {
      // ENOENT is tolerated because the name may already be gone. The create is then tried once
      // more, and a second failure is returned.
      return support::fail(io(IoError::last_os_error()));
    }
    file = open_target(parent_fd, target, kCreate);
    if (!file) return support::fail(file.error());
  }
  auto copied = copy_with_sha256(member, file->get(), member.size());
  if (!copied) return support::fail(io(std::move(copied.error())));
  // A copy shorter than the member's declared size counts as an unexpected end of input.
  if (copied->count != member.size()) {
    return support::fail(
        io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to write entire file")));
  }
  // An unreadable mode field leaves the mode of creation.
  if (const auto mode = member.mode()) {
    if (auto r = set_mode(file->get(), *mode); !r) return r;
  }
  // The hash is compared last, so a file whose hash does not match is left in place with its mode
  // already set.
  return compare_hash(hash, target.path, copied->sha256);
}

Status apply_bsdiff(const ManifestPatch& patch, ApplyTrees& trees, std::string_view relative_path,
                    const TreeTarget& target, int parent_fd, TarMember& member) {
  const std::filesystem::path old_path =
      trees.old_tree().path() / std::filesystem::path(std::string(relative_path));
  // The old file is opened once, beneath the old tree: what was hashed is
  // what the patch reads.
  auto old_file = open_old_file(trees.old_tree(), relative_path);
  if (!old_file) {
    if (escapes_tree(old_file.error())) {
      return support::fail(DeltaError::invalid_format(invalid_format::kPathEscapesTree));
    }
    return support::fail(io(std::move(old_file.error())));
  }
  // The old file is checked against the patch's source hash before any space is reserved or any
  // output is created.
  if (auto r = check_fd_hash(patch.src_hash, old_path, old_file->get()); !r) return r;
  // `patch.length` is the size of the rebuilt file, so that is the amount reserved.
  if (auto r = reserve(trees, patch.length); !r) return r;

  // `O_RDWR` is needed because the result is read back through this same descriptor to hash it.
  auto new_file = open_target(parent_fd, target, O_RDWR | O_CREAT | O_TRUNC);
  if (!new_file) return support::fail(new_file.error());

  varnoke_bsdiff::FdOldFile old_reader(old_file->get());
  BufferedFdWriter writer(new_file->get());
  if (auto r = varnoke_bsdiff::apply_bsdiff_patch(patch.length, member, old_reader, writer); !r) {
    return support::fail(io(std::move(r.error())));
  }
  // The flush must come before hashing, or bytes still held by the writer would be left out of the
  // digest.
  if (auto r = writer.flush(); !r) return support::fail(io(std::move(r.error())));
  old_file->reset();

  // Here an unreadable mode is an error.
  const auto mode = member.mode();
  if (!mode) return support::fail(io(mode.error()));
  if (auto r = set_mode(new_file->get(), *mode); !r) return r;

  // The written file is read back through its descriptor, so the path is
  // not looked up again.
  auto digest = sha256_of_fd(new_file->get());
  if (!digest) return support::fail(io(std::move(digest.error())));
  return compare_hash(patch.hash, target.path, *digest);
}

}  // namespace

Status apply_archive_entry(const ManifestEntry& entry, ApplyTrees& trees,
                           std::string_view relative_path, TarMember& member) {
  // These entry kinds never carry a member, so a member that names one is malformed.
  if (entry.is<ManifestEntry::Deleted>() || entry.is<ManifestEntry::Existing>()) {
    return support::fail(DeltaError::invalid_format(invalid_format::kManifestTypeMustBeNew));
  }

  std::string staged;
  if (entry.is<ManifestEntry::Zucchini>()) {
    // The suffix rule comes first, so ".." (no file name) is refused as such;
    // a staged path that leaves the tree is refused below.
    const auto file_name = path_file_name(relative_path);
    if (!file_name) {
      return support::fail(
          DeltaError::invalid_format(invalid_format::kArchiveCouldNotAppendPatchSuffix));
    }
    // The patcher reads the staged patch by its path: never a link.
    if (!member.is_regular_file()) {
      return support::fail(DeltaError::invalid_format(invalid_format::kZucchiniPatchMustBeRegular));
    }
    // For example, `a/libx.so` gives dir `a/` and file name `libx.so`, so the member is staged as
    // `a/libx.so.zupatch`.
    const std::string_view dir =
        relative_path.substr(0, static_cast<std::size_t>(file_name->data() - relative_path.data()));
    staged = std::string(dir) + std::string(*file_name) + "." + std::string(kZucchiniPatchSuffix);
    relative_path = staged;
  }

  auto target = resolve_target(trees.new_tree(), relative_path);
  if (!target) return support::fail(target.error());
  // The root itself has no parent to create.
  const bool has_parent = target->name != "." || !target->parents.empty();
  auto parent = open_parent(*target, has_parent);
  if (!parent) return support::fail(parent.error());

  if (const auto* item = entry.get_if<ManifestEntry::New>()) {
    return apply_new(item->hash, *target, parent->get(), member, trees);
  }
  if (const auto* item = entry.get_if<ManifestEntry::Bsdiff>()) {
    return apply_bsdiff(item->patch, trees, relative_path, *target, parent->get(), member);
  }
  // Link members and staged Zucchini patches.
  return extract_member(member, parent->get(), *target, trees);
}

Status apply_archive_entry(const ManifestEntry& entry, const std::filesystem::path& old_dir,
                           const std::filesystem::path& new_dir, std::string_view relative_path,
                           TarMember& member) {
  // These trees belong to this call alone, so anything reserved here is not shared with other
  // calls.
  ApplyTrees trees(old_dir, new_dir);
  return apply_archive_entry(entry, trees, relative_path, member);
}

}  // namespace delta_update
