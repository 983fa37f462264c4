/*
 * Writes one tar member into the new tree according to its type flag. Directories are created or
 * reused; symbolic links and regular files replace whatever is at the destination; hard links
 * point at a path already in the new tree; extension records are skipped. Every operation works
 * relative to the parent directory's descriptor and the target's last name, so no link below the
 * root is followed. OS failures are rewrapped with a text naming the destination, keeping the
 * cause's kind. Only members written as files reserve space on `trees`, and they do so before
 * anything is created.
 */
#include "delta_update/src/apply/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/lib/path.hpp"
#include "support/byte_stream.hpp"
#include "support/debug_text.hpp"
#include "support/os/os.hpp"

namespace delta_update {

using support::IoError;
using support::IoErrorKind;
using support::os::os;

namespace {

using Status = support::Result<void, DeltaError>;

// Lossy UTF-8 so that paths which are not valid text can still appear in error messages.
std::string shown(const std::filesystem::path& path) { return support::utf8_lossy(path.native()); }

// Shows the member's raw header bytes, for errors where the member has no usable link name to name
// it by.
std::string header_text(const TarMember& member) {
  const auto& header = member.header();
  return support::utf8_lossy(std::string_view(header.data(), header.size()));
}

// An error of the extraction: the text replaces the cause's, its kind stays.
DeltaError wrapped(const IoError& cause, std::string text) {
  return DeltaError::io(IoError::custom(cause.kind(), std::move(text)));
}

DeltaError other(std::string text) {
  return DeltaError::io(IoError::custom(IoErrorKind::Other, std::move(text)));
}

Status set_permissions(int fd, std::uint32_t mode, const TreeTarget& target) {
  if (auto r = set_written_mode(fd, mode); !r) {
    return support::fail(wrapped(
        r.error(),
        fmt::format("failed to set permissions to {:o} for `{}`", mode, shown(target.path))));
  }
  return {};
}

Status extract_directory(TarMember& member, int parent_fd, const TreeTarget& target) {
  const char* name = target.name.c_str();
  // Mode 0777 is narrowed by the umask; the member's own bits are applied afterwards through a
  // descriptor.
  if (os().mkdirat(parent_fd, name, 0777) != 0) {
    // errno is saved here because the following fstatat may overwrite it.
    const int code = errno;
    const IoError error = IoError::from_os(code);
    struct stat st {};
    // An existing entry is accepted only if it is itself a directory, checked without following a
    // link; a link to a directory fails with the mkdirat error.
    const bool is_dir = code == EEXIST &&
                        os().fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(st.st_mode);
    if (!is_dir) {
      return support::fail(wrapped(
          error, fmt::format("{} when creating dir {}", error.display(), shown(target.path))));
    }
  }
  const auto mode = member.mode();
  // A member without a mode keeps the directory as created or found.
  if (!mode) return {};
  // The directory is reopened with O_NOFOLLOW so the permission change lands on it and not on a
  // link's target.
  auto dir = open_at(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    return support::fail(wrapped(
        dir.error(),
        fmt::format("failed to set permissions to {:o} for `{}`", *mode, shown(target.path))));
  }
  return set_permissions(dir->get(), *mode, target);
}

Status extract_symlink(const TarMember& member, int parent_fd, const TreeTarget& target) {
  const std::string& link_name = member.link_name();
  if (link_name.empty()) {
    return support::fail(
        other(fmt::format("symlink destination for {} is empty", header_text(member))));
  }
  const char* name = target.name.c_str();
  // On EEXIST the old entry is unlinked once and the link made again; unlinkat with flag 0 does
  // not remove a directory, so a directory in the way ends in an error.
  auto make = [&]() -> support::Result<void, IoError> {
    if (os().symlinkat(link_name.c_str(), parent_fd, name) == 0) return {};
    if (errno != EEXIST) return support::fail(IoError::last_os_error());
    // Replace what is there; a link is removed, never followed.
    if (os().unlinkat(parent_fd, name, 0) != 0) return support::fail(IoError::last_os_error());
    if (os().symlinkat(link_name.c_str(), parent_fd, name) == 0) return {};
    return support::fail(IoError::last_os_error());
  };
  if (auto r = make(); !r) {
    return support::fail(
        wrapped(r.error(), fmt::format("{} when symlinking {} to {}", r.error().display(),
                                       support::utf8_lossy(link_name), shown(target.path))));
  }
  return {};
}

// Example: link name "files/bin/tool" gives parts "files", "bin", "tool", rest "bin/tool", source
// directory "bin" and source name "tool".
Status extract_hard_link(const TarMember& member, int parent_fd, const TreeTarget& target) {
  const std::string& link_name = member.link_name();
  if (link_name.empty()) {
    return support::fail(
        other(fmt::format("hard link listed for {} but no link name found", header_text(member))));
  }
  // The link name is an archive path: "files/" and a path of the new tree.
  const auto parts = path_components(link_name);
  // Any link name not starting with the "files" component is refused as outside the tree.
  if (parts.empty() || parts.front() != "files") {
    return support::fail(DeltaError::invalid_format(invalid_format::kHardLinkOutsideTree));
  }
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (i > 1) rest.push_back('/');
    rest.append(parts[i]);
  }
  // A rest that tree_components refuses is reported with the same error as a wrong prefix.
  auto source = tree_components(rest);
  if (!source)
    return support::fail(DeltaError::invalid_format(invalid_format::kHardLinkOutsideTree));

  // With no components left, the source is "." in the tree's root.
  std::string source_name = ".";
  if (!source->empty()) {
    source_name = std::move(source->back());
    source->pop_back();
  }
  auto link = [&]() -> support::Result<void, IoError> {
    UniqueFd owned;
    int source_fd = target.root_fd;
    // Without parent components the root's descriptor is used and nothing extra is opened or
    // owned.
    if (!source->empty()) {
      auto source_dir = open_tree_dir(target.root_fd, target.root, *source, false);
      if (!source_dir) return support::fail(std::move(source_dir.error()));
      owned = std::move(*source_dir);
      source_fd = owned.get();
    }
    // Without AT_SYMLINK_FOLLOW a source that is a link is linked itself.
    if (os().linkat(source_fd, source_name.c_str(), parent_fd, target.name.c_str(), 0) != 0) {
      return support::fail(IoError::last_os_error());
    }
    return {};
  };
  if (auto r = link(); !r) {
    return support::fail(
        wrapped(r.error(), fmt::format("{} when hard linking {} to {}", r.error().display(),
                                       support::utf8_lossy(link_name), shown(target.path))));
  }
  return {};
}

// Copies until read returns zero, retrying interrupted reads; the total must equal member.size()
// exactly, so a short or an overlong stream both fail.
support::Result<void, IoError> fill_file(TarMember& member, int fd) {
  std::vector<char> buffer(8192);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = member.read(buffer.data(), buffer.size());
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return support::fail(std::move(n.error()));
    }
    if (*n == 0) break;
    if (auto w = support::os::write_all(fd, buffer.data(), *n); !w) return w;
    copied += *n;
  }
  if (copied != member.size()) {
    return support::fail(IoError::custom(IoErrorKind::Other, "failed to write entire file"));
  }
  return {};
}

Status extract_file(TarMember& member, int parent_fd, const TreeTarget& target) {
  const char* name = target.name.c_str();
  // O_EXCL with O_NOFOLLOW makes creation fail on any existing entry, a link included, instead of
  // writing through it.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  auto unpack = [&]() -> support::Result<UniqueFd, IoError> {
    auto file = open_at(parent_fd, name, kFlags, 0666);
    if (!file && file.error().raw_os_error() == EEXIST) {
      // ENOENT is tolerated because the entry may have vanished between the failed open and the
      // unlink; only one retry is made, and its failure is returned.
      if (os().unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) {
        return support::fail(IoError::last_os_error());
      }
      file = open_at(parent_fd, name, kFlags, 0666);
    }
    if (!file) return file;
    if (auto r = fill_file(member, file->get()); !r) return support::fail(std::move(r.error()));
    return file;
  };
  auto file = unpack();
  if (!file) {
    return support::fail(
        wrapped(file.error(), fmt::format("failed to unpack `{}` into `{}`",
                                          support::utf8_lossy(member.path()), shown(target.path))));
  }
  // Permissions are set through the open descriptor after the content is written, so a read-only
  // mode does not block the write.
  if (const auto mode = member.mode()) return set_permissions(file->get(), *mode, target);
  return {};
}

}  // namespace

Status extract_member(TarMember& member, int parent_fd, const TreeTarget& target,
                      ApplyTrees& trees) {
  switch (member.type_flag()) {
    case '5':
      return extract_directory(member, parent_fd, target);
    case '2':
      return extract_symlink(member, parent_fd, target);
    case '1':
      return extract_hard_link(member, parent_fd, target);
    case 'x':
    case 'g':
    case 'L':
    case 'K':
      // Pax headers ('x', 'g') and GNU long-name and long-link records ('L', 'K') write nothing
      // here.
      return {};
    default:
      // Regular files, and every other kind, are written as regular files.
      if (auto r = trees.reserve(member.size()); !r)
        return support::fail(DeltaError::io(r.error()));
      return extract_file(member, parent_fd, target);
  }
}

}  // namespace delta_update
