/*
 * Models a file-system run as a tree of numbered objects plus a list of changes, and derives the
 * trees a power cut could leave. scan_tree reads the starting tree and maps inode numbers to
 * objects. load_recording parses the trace against a working copy of that tree, so later lines see
 * earlier changes. crash_states uses durable_at to find the changes up to a point not yet on disk
 * and picks subsets to drop. replay reapplies the kept ones; tree_digest and materialize walk the
 * result.
 */
#include "tests/crash_states/crash_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "tests/support/temp_dir.hpp"

namespace tests::crash_states {

namespace fs = std::filesystem;

namespace {

// Marks an op that no later fsync or syncfs makes durable; as the largest size_t it exceeds any
// crash point.
constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Each child becomes a new object named in object dir, so a second name of a hard-linked inode
// becomes its own object, and inodes keeps the last id seen for that inode.
void scan_into(Tree& tree, std::size_t dir, const fs::path& path,
               std::map<std::uint64_t, std::size_t>& inodes) {
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path());
  for (const fs::path& child : children) {
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    const std::size_t id = tree.objects.size();
    tree.objects.emplace_back();
    tree.objects[dir].entries[child.filename().string()] = id;
    inodes[st.st_ino] = id;
    // This reference is used only before the recursive call, which appends to tree.objects and may
    // reallocate it; tree.objects[dir] is likewise indexed afresh for each child.
    Object& object = tree.objects[id];
    // Only permission, set-id and sticky bits are kept, so file-type bits never enter mode or the
    // digest.
    object.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      object.kind = 'd';
      scan_into(tree, id, child, inodes);
    } else if (S_ISLNK(st.st_mode)) {
      object.kind = 'l';
      object.mode = 0;
      object.bytes = fs::read_symlink(child).string();
    } else {
      object.kind = 'f';
      object.bytes = tests::support::read_file(child);
    }
  }
}

// Decodes a trace path: "." is the root (an empty path), and each %XX becomes the byte with that
// hex value, so "a%20b" gives "a b"; a % with fewer than two characters after it stays as is.
std::string unescape(const std::string& text) {
  if (text == ".") return "";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Empty and "." parts are dropped, so "a//./f" gives {"a", "f"} and "" gives none, which resolves
// to the root.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  std::stringstream in(relative);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// Paths resolved in the tree as the run left it so far.
struct Resolver {
  const Tree& tree;

  std::optional<std::size_t> object(const std::string& relative) const {
    std::size_t at = 0;
    for (const std::string& part : components(relative)) {
      const auto found = tree.objects[at].entries.find(part);
      if (found == tree.objects[at].entries.end()) return std::nullopt;
      at = found->second;
    }
    return at;
  }

  // The directory that holds the entry, and the entry's name.
  std::optional<std::pair<std::size_t, std::string>> entry(const std::string& relative) const {
    std::vector<std::string> parts = components(relative);
    if (parts.empty()) return std::nullopt;
    const std::string name = parts.back();
    parts.pop_back();
    std::string parent;
    for (const std::string& part : parts) parent += part + "/";
    const auto dir = object(parent);
    // Only the parent must exist and be a directory; the last name need not exist, so the same
    // call serves creations and destinations. An empty path has no parent and yields nullopt.
    if (!dir || tree.objects[*dir].kind != 'd') return std::nullopt;
    return std::pair{*dir, name};
  }
};

// Makes sure object id exists in the tree. An absent one (kind '?', for example when its creation
// was dropped from a crash state) takes kind and mode from made; a file or directory starts empty
// and a link keeps its target.
Object& present(Tree& tree, std::size_t id, const std::vector<Object>& made) {
  if (id >= tree.objects.size()) tree.objects.resize(id + 1);
  Object& object = tree.objects[id];
  if (object.kind == '?') {
    object = made[id];
    if (object.kind != 'l') object.bytes.clear();
  }
  return object;
}

bool is_data(OpKind kind) { return kind == OpKind::Write || kind == OpKind::Size; }

// For each op, the index of the op at which it is on the disk under the
// model (kNever: not in this run).
std::vector<std::size_t> durable_at(const Recording& recording, Model model) {
  // Ops are scanned from the end, so next_fsync and next_syncfs hold the first fsync or syncfs
  // after the current op.
  const std::vector<Op>& ops = recording.ops;
  std::vector<std::size_t> result(ops.size(), kNever);
  std::map<std::size_t, std::size_t> next_fsync;  // object -> index
  std::size_t next_syncfs = kNever;
  const auto fsync_of = [&](std::size_t object) {
    const auto found = next_fsync.find(object);
    return found == next_fsync.end() ? kNever : found->second;
  };
  // An object is flushed by its own next fsync or the next syncfs, whichever comes first: a write
  // followed by an fsync of its file at 4 and a syncfs at 2 is durable at 2.
  const auto flushed = [&](std::size_t object) { return std::min(fsync_of(object), next_syncfs); };
  for (std::size_t j = ops.size(); j-- > 0;) {
    const Op& op = ops[j];
    if (op.kind == OpKind::Fsync) {
      next_fsync[op.object] = j;
      result[j] = j;
      continue;
    }
    if (op.kind == OpKind::Syncfs) {
      next_syncfs = j;
      result[j] = j;
      continue;
    }
    if (model == Model::Ordered) {
      // Ordered: names, modes and links reach the disk at once and in order, so only content
      // changes can be pending.
      result[j] = is_data(op.kind) ? flushed(op.object) : j;
      continue;
    }
    switch (op.kind) {
      case OpKind::Write:
      case OpKind::Size:
      case OpKind::Mode:
        result[j] = flushed(op.object);
        break;
      case OpKind::Link:
        result[j] = flushed(op.to_dir);
        break;
      case OpKind::Rename:
        // A rename needs both directories fsynced, so it takes the later of the two fsyncs unless
        // a syncfs comes first: with fsyncs at 4 and 6 and a syncfs at 9 it is durable at 6; if
        // one directory is never fsynced, at 9.
        result[j] = std::min(std::max(fsync_of(op.dir), fsync_of(op.to_dir)), next_syncfs);
        break;
      default:
        result[j] = flushed(op.dir);
        break;
    }
  }
  return result;
}

std::string lost_text(const Recording& recording, const std::vector<std::size_t>& lost) {
  if (lost.empty()) return "nothing lost";
  std::string text = "lost " + std::to_string(lost.size()) + ":";
  for (std::size_t i = 0; i < lost.size() && i < 6; ++i)
    text += " [" + recording.ops[lost[i]].line + "]";
  if (lost.size() > 6) text += " ...";
  return text;
}

CrashState make_state(const Recording& recording, std::size_t point,
                      const std::vector<std::size_t>& pending, const std::vector<bool>& keep) {
  CrashState state;
  state.point = point;
  // Every op up to point starts kept, and only the pending ops that keep leaves out are cleared:
  // pending {3, 5} with keep {true, false} clears op 5 and reports its line.
  state.kept.assign(point + 1, true);
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (keep[i]) continue;
    state.kept[pending[i]] = false;
    lost.push_back(pending[i]);
  }
  state.how = lost_text(recording, lost);
  return state;
}

}  // namespace

const char* model_name(Model model) { return model == Model::Ordered ? "ordered" : "harsh"; }

void PrintTo(Model model, std::ostream* out) { *out << model_name(model); }

Tree scan_tree(const fs::path& root, std::map<std::uint64_t, std::size_t>& inodes) {
  Tree tree;
  tree.objects.emplace_back();
  tree.objects[0].kind = 'd';
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) {
    tree.objects[0].mode = st.st_mode & 07777;
    inodes[st.st_ino] = 0;
  }
  scan_into(tree, 0, root, inodes);
  return tree;
}

Recording load_recording(Tree before, std::map<std::uint64_t, std::size_t> inodes,
                         const fs::path& trace, const fs::path& data) {
  Recording recording;
  recording.before = std::move(before);
  // made has one entry per object id: the starting objects without their entries, then each object
  // the trace creates, so new ids continue past the starting ones.
  recording.made = recording.before.objects;
  for (Object& object : recording.made) object.entries.clear();
  recording.data = tests::support::read_file(data);
  Tree now = recording.before;
  // Paths resolve against now, which each accepted line is applied to before the next line is
  // read.
  const Resolver resolve{now};

  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    Op op;
    op.line = line;
    const auto fail = [&](const std::string& why) {
      // A line that cannot be followed is recorded in unsupported and skipped: it is neither
      // applied nor kept as an op.
      recording.unsupported.push_back(why + ": " + line);
    };
    const auto inode = [&](std::uint64_t ino) -> std::optional<std::size_t> {
      const auto found = inodes.find(ino);
      if (found == inodes.end()) return std::nullopt;
      return found->second;
    };
    std::uint64_t ino = 0;
    // C, M and S create a file, directory or link: C and M carry an inode, an octal mode and a
    // path; S carries an inode, a path and the target.
    if (tag == "C" || tag == "M" || tag == "S") {
      std::string mode_text, path, target;
      fields >> ino;
      if (tag != "S") fields >> mode_text;
      fields >> path;
      if (tag == "S") fields >> target;
      const auto entry = resolve.entry(unescape(path));
      if (!entry) {
        fail("no parent directory");
        continue;
      }
      Object made;
      made.kind = tag == "C" ? 'f' : tag == "M" ? 'd' : 'l';
      // Modes are octal text, so "644" becomes 420; links get mode 0.
      made.mode = tag == "S" ? 0 : static_cast<unsigned>(std::stoul(mode_text, nullptr, 8));
      if (tag == "S") made.bytes = unescape(target);
      op.kind = tag == "C" ? OpKind::Create : tag == "M" ? OpKind::Mkdir : OpKind::Symlink;
      op.object = recording.made.size();
      recording.made.push_back(made);
      // The inode number now names the new object, so later W, T, P and F lines reach it even if
      // the number was used before.
      inodes[ino] = op.object;
      std::tie(op.dir, op.name) = *entry;
    } else if (tag == "L" || tag == "R") {
      std::string from, to;
      fields >> from >> to;
      const auto source = resolve.entry(unescape(from));
      const auto object = resolve.object(unescape(from));
      const auto destination = resolve.entry(unescape(to));
      if (!source || !object || !destination) {
        fail("unknown path");
        continue;
      }
      op.kind = tag == "L" ? OpKind::Link : OpKind::Rename;
      op.object = *object;
      std::tie(op.dir, op.name) = *source;
      std::tie(op.to_dir, op.to_name) = *destination;
    } else if (tag == "U" || tag == "D") {
      std::string path;
      fields >> path;
      const auto entry = resolve.entry(unescape(path));
      const auto object = resolve.object(unescape(path));
      if (!entry || !object) {
        fail("unknown path");
        continue;
      }
      op.kind = tag == "U" ? OpKind::Unlink : OpKind::Rmdir;
      op.object = *object;
      std::tie(op.dir, op.name) = *entry;
    } else if (tag == "W" || tag == "T" || tag == "P" || tag == "F") {
      fields >> ino;
      const auto object = inode(ino);
      if (!object) {
        fail("unknown inode");
        continue;
      }
      op.object = *object;
      if (tag == "W") {
        op.kind = OpKind::Write;
        fields >> op.offset >> op.length >> op.data_at;
        // The written bytes must lie inside the data file: with 5 bytes of data, W 11 3 2 3 reads
        // bytes 3 and 4 and passes, while a length of 3 would fail.
        if (op.data_at + op.length > recording.data.size()) {
          fail("data beyond the data file");
          continue;
        }
      } else if (tag == "T") {
        op.kind = OpKind::Size;
        fields >> op.offset;
      } else if (tag == "P") {
        op.kind = OpKind::Mode;
        std::string mode_text;
        fields >> mode_text;
        op.offset = std::stoul(mode_text, nullptr, 8);
      } else {
        op.kind = OpKind::Fsync;
      }
    } else if (tag == "Y") {
      op.kind = OpKind::Syncfs;
    } else {
      fail("not followed");
      continue;
    }
    apply(now, op, recording.made, recording.data);
    recording.ops.push_back(std::move(op));
  }
  return recording;
}

void apply(Tree& tree, const Op& op, const std::vector<Object>& made, const std::string& data) {
  switch (op.kind) {
    case OpKind::Create:
    case OpKind::Mkdir:
    case OpKind::Symlink: {
      // A created object replaces whatever its id held, then is named in its parent, which present
      // supplies if the parent's own creation was dropped.
      if (op.object >= tree.objects.size()) tree.objects.resize(op.object + 1);
      tree.objects[op.object] = made[op.object];
      present(tree, op.dir, made).entries[op.name] = op.object;
      break;
    }
    case OpKind::Link:
      present(tree, op.object, made);
      present(tree, op.to_dir, made).entries[op.to_name] = op.object;
      break;
    case OpKind::Rename: {
      present(tree, op.object, made);
      auto& from = present(tree, op.dir, made).entries;
      // The source entry is removed only if it still names this object, since in a crash state it
      // may be gone or name another; the destination is set either way.
      if (const auto found = from.find(op.name); found != from.end() && found->second == op.object)
        from.erase(found);
      present(tree, op.to_dir, made).entries[op.to_name] = op.object;
      break;
    }
    case OpKind::Unlink:
    case OpKind::Rmdir: {
      auto& entries = present(tree, op.dir, made).entries;
      if (const auto found = entries.find(op.name);
          found != entries.end() && found->second == op.object)
        entries.erase(found);
      break;
    }
    case OpKind::Write: {
      std::string& bytes = present(tree, op.object, made).bytes;
      // A write past the end first grows the file with NUL bytes: 2 bytes at offset 3 into a
      // 1-byte file make it 5 bytes, with bytes 1 and 2 NUL.
      if (bytes.size() < op.offset + op.length) bytes.resize(op.offset + op.length, '\0');
      std::memcpy(bytes.data() + op.offset, data.data() + op.data_at, op.length);
      break;
    }
    case OpKind::Size:
      present(tree, op.object, made).bytes.resize(op.offset, '\0');
      break;
    case OpKind::Mode:
      present(tree, op.object, made).mode = static_cast<unsigned>(op.offset);
      break;
    case OpKind::Fsync:
    case OpKind::Syncfs:
      break;
  }
}

std::vector<CrashState> crash_states(const Recording& recording, Model model, std::size_t point,
                                     const Exploration& how, std::mt19937_64& random) {
  // pending holds the ops up to point that are not yet on disk when the power is cut; keep vectors
  // index pending, not ops.
  const std::vector<std::size_t> durable = durable_at(recording, model);
  std::vector<std::size_t> pending;
  for (std::size_t j = 0; j <= point; ++j) {
    if (durable[j] > point) pending.push_back(j);
  }
  std::vector<CrashState> states;
  const auto add = [&](const std::vector<bool>& keep) {
    states.push_back(make_state(recording, point, pending, keep));
  };
  if (pending.empty()) {
    add({});
    return states;
  }

  if (model == Model::Harsh) {
    const std::size_t n = pending.size();
    const auto random_subset = [&] {
      std::vector<bool> keep(n);
      for (std::size_t i = 0; i < n; ++i) keep[i] = (random() & 1) != 0;
      return keep;
    };
    // All-lost and all-kept come first. The masks below skip 0 and 2^n - 1, so neither repeats:
    // with n = 3 and a limit of 256 that gives 2 + 6 = 8 states.
    add(std::vector<bool>(n, false));
    add(std::vector<bool>(n, true));
    // The n < 63 test keeps the shift defined. Past the limit, or when not exhaustive, random
    // subsets are drawn, and these may repeat each other or the two fixed states.
    if (how.exhaustive && n < 63 && (std::uint64_t{1} << n) <= how.limit_per_point) {
      for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << n); ++mask) {
        std::vector<bool> keep(n);
        for (std::size_t i = 0; i < n; ++i) keep[i] = ((mask >> i) & 1) != 0;
        add(keep);
      }
    } else {
      const std::size_t count = how.exhaustive ? how.limit_per_point : how.random_per_point;
      for (std::size_t i = 0; i < count; ++i) add(random_subset());
    }
    return states;
  }

  // Ordered: each file keeps a prefix of its unsynced writes.
  std::map<std::size_t, std::vector<std::size_t>> by_object;  // object -> positions in pending
  // Pending ops here are only writes and size changes, grouped per file in op order, so a prefix
  // of a group is that file's earliest unsynced changes.
  for (std::size_t i = 0; i < pending.size(); ++i)
    by_object[recording.ops[pending[i]].object].push_back(i);
  std::vector<std::vector<std::size_t>> groups;
  for (auto& [object, positions] : by_object) groups.push_back(std::move(positions));
  const auto with_prefixes = [&](const std::vector<std::size_t>& prefix) {
    std::vector<bool> keep(pending.size(), false);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t i = 0; i < prefix[g]; ++i) keep[groups[g][i]] = true;
    }
    add(keep);
  };
  const auto random_prefixes = [&] {
    std::vector<std::size_t> prefix(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) prefix[g] = random() % (groups[g].size() + 1);
    return prefix;
  };
  std::vector<std::size_t> none(groups.size(), 0), all(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) all[g] = groups[g].size();
  with_prefixes(none);
  with_prefixes(all);
  if (!how.exhaustive) {
    for (std::size_t i = 0; i < how.random_per_point; ++i) with_prefixes(random_prefixes());
    return states;
  }
  // The number of prefix choices is the product of (group size + 1); a double holds it, so many
  // groups cannot overflow it.
  double combinations = 1;
  for (const auto& group : groups) combinations *= static_cast<double>(group.size() + 1);
  if (combinations <= static_cast<double>(how.limit_per_point)) {
    std::vector<std::size_t> prefix(groups.size(), 0);
    // prefix counts like an odometer, with group 0 stepping first and carrying when it passes its
    // size. Groups of sizes 2 and 1 give (1,0) (2,0) (0,1) (1,1) and (2,1), which is skipped as
    // all; the carry then runs past the last group and the loop stops. With none and all that
    // makes 6 states.
    for (;;) {
      std::size_t g = 0;
      while (g < groups.size() && ++prefix[g] > groups[g].size()) prefix[g++] = 0;
      if (g == groups.size()) break;
      if (prefix != all) with_prefixes(prefix);
    }
  } else if (groups.size() < 63 && (std::uint64_t{1} << groups.size()) <= how.limit_per_point) {
    // Too many prefixes: each file keeps all or none of its pending changes, and masks 0 and
    // all-ones are skipped because they equal none and all.
    for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << groups.size()); ++mask) {
      std::vector<std::size_t> prefix(groups.size());
      for (std::size_t g = 0; g < groups.size(); ++g) prefix[g] = ((mask >> g) & 1) ? all[g] : 0;
      with_prefixes(prefix);
    }
  } else {
    for (std::size_t i = 0; i < how.limit_per_point; ++i) with_prefixes(random_prefixes());
  }
  return states;
}

// Starts from the tree before the run and applies the kept ops up to point in recorded order;
// objects whose creation was dropped are supplied by present inside apply.
Tree replay(const Recording& recording, const CrashState& state) {
  Tree tree = recording.before;
  for (std::size_t j = 0; j <= state.point && j < recording.ops.size(); ++j) {
    if (state.kept[j]) apply(tree, recording.ops[j], recording.made, recording.data);
  }
  return tree;
}

namespace {

// Visits every object reachable from the root once, parents first; a
// second name of a visited object is reported as a link to the first.
void walk(const Tree& tree, std::size_t id, const std::string& path, std::vector<bool>& seen,
          std::map<std::size_t, std::string>& first,
          const std::function<void(const std::string&, const Object&, const std::string*)>& visit) {
  // seen and first are indexed by object id; a second path to a directory is ignored, which also
  // stops cycles.
  const Object& object = tree.objects[id];
  if (seen[id]) {
    if (object.kind != 'd') visit(path, object, &first[id]);
    return;
  }
  seen[id] = true;
  first[id] = path;
  visit(path, object, nullptr);
  if (object.kind != 'd') return;
  for (const auto& [name, child] : object.entries) {
    // Out-of-range or absent ('?') children are skipped; entries is ordered by name, so the
    // visiting order is the same each time.
    if (child < tree.objects.size() && tree.objects[child].kind != '?')
      walk(tree, child, path.empty() ? name : path + "/" + name, seen, first, visit);
  }
}

}  // namespace

std::string tree_digest(const Tree& tree) {
  std::string digest;
  std::vector<bool> seen(tree.objects.size());
  std::map<std::size_t, std::string> first;
  walk(tree, 0, "", seen, first,
       [&](const std::string& path, const Object& object, const std::string* link) {
         // Each object gives one line: path, NUL, kind, decimal mode and ':'; a 5-byte file g with
         // mode 0644 and hash h gives "g", NUL, "f420:5#h". The root's path is empty.
         digest += path + '\0' + object.kind + std::to_string(object.mode) + ':';
         if (link) {
           digest += "=" + *link;
         } else if (object.kind != 'd') {
           // Contents enter only as size and std::hash value, so two contents that collide under
           // the hash give the same digest.
           digest += std::to_string(object.bytes.size()) + "#" +
                     std::to_string(std::hash<std::string>{}(object.bytes));
         }
         digest += '\n';
       });
  return digest;
}

void materialize(const Tree& tree, const fs::path& root) {
  std::vector<bool> seen(tree.objects.size());
  std::map<std::size_t, std::string> first;
  std::vector<std::pair<fs::path, unsigned>> dir_modes;
  walk(tree, 0, "", seen, first,
       [&](const std::string& path, const Object& object, const std::string* link) {
         const fs::path at = path.empty() ? root : root / path;
         if (link) {
           // The walk reaches the first name before any later one, so the link target already
           // exists.
           fs::create_hard_link(root / *link, at);
           return;
         }
         switch (object.kind) {
           case 'd':
             if (!path.empty()) fs::create_directory(at);
             dir_modes.emplace_back(at, object.mode);
             break;
           case 'l':
             fs::create_symlink(object.bytes, at);
             break;
           default:
             tests::support::write_file(at, object.bytes);
             ::chmod(at.c_str(), object.mode);
             break;
         }
       });
  // Directory modes are set deepest first, in reverse of the parents-first walk, so a parent that
  // loses search or write permission is changed only after everything below it.
  for (auto it = dir_modes.rbegin(); it != dir_modes.rend(); ++it)
    ::chmod(it->first.c_str(), it->second);
}

}  // namespace tests::crash_states
