/*
 * Builds a release with the local update service and runs the program against copies of one
 * template root, checking each root after a kill and again after a run that must finish. set_up
 * writes packages whose bodies are served slowly, installs the scenario's starting point into the
 * template when it has one, and then publishes the manifest being tested. reference_run must come
 * before run_case. It stores the finished tree in reference_, and after_kill_problems and
 * after_run_problems compare against it only once it is set. The trace it returns lists the kill
 * points in the order the run reached them.
 */
#include "tests/reliability/kill_rig.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include "delta_update/src/verify/verify.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/store/records.hpp"

namespace tests::reliability {

namespace fs = std::filesystem;
using tests::support::PackageDescription;
using namespace updater_client;

namespace {

// Host records and the latest manifest are read under this identifier.
const HostIdentifier kHost{HostName::APP, ReleaseChannel::MARDELLE, Platform::LINUX, Arch::X64};
constexpr HostVersionTriple kV100{1, 0, 0};
constexpr HostVersionTriple kV110{1, 1, 0};
// The staging marker inside a published tree. Its presence means the install is not yet recorded.
constexpr std::string_view kMarker = ".__quillar_updater_host_install_staging";

std::string version_text(const HostVersionTriple& v) {
  return std::to_string(v.first) + "." + std::to_string(v.second) + "." + std::to_string(v.third);
}

// Incompressible bytes, the same for the same seed.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// The contents of both host versions and the three modules.
struct Contents {
  // Each member is built from the ones above it, so the declaration order matters. app_110 reuses
  // 40 KiB of app_100 and spell_5 reuses the first 64 KiB of spell_4, which gives the bsdiff
  // members real overlap.
  std::string app_100 = "app 1.0.0\n" + noise(48 * 1024, 1);
  std::string app_110 = "app 1.1.0\n" + app_100.substr(10, 40 * 1024) + noise(9 * 1024, 2);
  std::string data = noise(64 * 1024, 3);
  std::string notes_110 = noise(24 * 1024, 4);
  std::string spell_4 = noise(96 * 1024, 5);
  std::string spell_5 = spell_4.substr(0, 64 * 1024) + noise(40 * 1024, 6);
  std::string dict_1 = noise(96 * 1024, 7);
};

std::map<std::string, std::string> build_packages() {
  const Contents c;
  std::map<std::string, std::string> packages;
  packages["host-1.0.0.pkg"] = PackageDescription()
                                   .add_new("bin/app", c.app_100, 0755)
                                   .add_symlink("bin/current", "app")
                                   .add_new("lib/data.bin", c.data)
                                   .add_new("share/readme.txt", "first readme\n")
                                   .add_new("share/old.txt", "gone in 1.1.0\n")
                                   .plain_package();
  packages["host-1.1.0.pkg"] = PackageDescription()
                                   .add_new("bin/app", c.app_110, 0755)
                                   .add_symlink("bin/current", "app")
                                   .add_new("lib/data.bin", c.data)
                                   .add_new("share/readme.txt", "second readme\n")
                                   .add_new("share/notes.bin", c.notes_110)
                                   .plain_package();
  // The delta patches bin/app, keeps lib/data.bin as it is, rewrites the readme, adds notes.bin
  // and deletes old.txt, matching the two full packages.
  packages["host-1.0.0-1.1.0.pkg"] = PackageDescription()
                                         .add_bsdiff("bin/app", c.app_100, c.app_110, 0755)
                                         .add_symlink("bin/current", "app")
                                         .add_existing("lib/data.bin", c.data)
                                         .add_new("share/readme.txt", "second readme\n")
                                         .add_new("share/notes.bin", c.notes_110)
                                         .add_deleted("share/old.txt")
                                         .plain_package();
  packages["spell-4.pkg"] = PackageDescription().add_new("spell.dat", c.spell_4).plain_package();
  packages["spell-5.pkg"] = PackageDescription().add_new("spell.dat", c.spell_5).plain_package();
  packages["spell-4-5.pkg"] =
      PackageDescription().add_bsdiff("spell.dat", c.spell_4, c.spell_5).plain_package();
  packages["dict-1.pkg"] = PackageDescription()
                               .add_new("dict.dat", c.dict_1)
                               .add_new("lang/en.txt", "english\n")
                               .plain_package();
  return packages;
}

// At most limit lines from one source, then a single "... and more" line: 12 lines give 8 plus the
// marker.
void append_problems(std::vector<std::string>& to, const std::string& context,
                     const std::vector<std::string>& lines, std::size_t limit = 8) {
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) to.push_back(context + lines[i]);
  if (lines.size() > limit) to.push_back(context + "... and more");
}

// Keeps messages from a child's standard error to 600 characters.
std::string shortened(std::string text) {
  if (text.size() > 600) text = text.substr(0, 600) + "...";
  return text;
}

// The state database as the next run will find it, read without taking it
// for an operation.
struct StoredState {
  std::optional<std::vector<Host>> hosts;
  std::optional<Manifest> latest;
};

// Any failure to open or read adds a problem and returns nothing; on success both fields are
// filled.
std::optional<StoredState> read_state(const fs::path& root, std::vector<std::string>& problems) {
  auto database =
      tests::support::run_to_end(open_database(root / "installer.db", "reliability_check", false));
  if (!database) {
    problems.push_back("database does not open: " + database.error().display());
    return std::nullopt;
  }
  StoredState state;
  auto hosts = get_hosts(*database, kHost);
  if (!hosts) {
    problems.push_back("host state unreadable: " + hosts.error().display());
    return std::nullopt;
  }
  state.hosts = std::move(*hosts);
  auto latest = get_latest_manifest(*database, kHost);
  if (!latest) {
    problems.push_back("latest manifest unreadable: " + latest.error().display());
    return std::nullopt;
  }
  state.latest = std::move(*latest);
  return state;
}

// A missing or empty stored manifest is itself a problem. A Leftover file, one the manifest does
// not list, counts like a failed file. The lines are sorted so that the report is stable.
std::vector<std::string> verify_problems(const fs::path& tree,
                                         const delta_update::SharedManifest& manifest) {
  if (!manifest) return {"no stored manifest for " + tree.filename().string()};
  if (manifest->files.empty()) return {"empty stored manifest for " + tree.filename().string()};
  const delta_update::VerifyReport report = delta_update::verify(tree, *manifest);
  std::vector<std::string> lines;
  for (const auto& [path, status] : report.files) {
    if (status.is_failure() || status.is<delta_update::FileStatus::Leftover>())
      lines.push_back("does not verify: " + tree.filename().string() + "/" + path);
  }
  if (report.failed && lines.empty()) lines.push_back("verify failed: " + tree.string());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Regular files in "download" must hold what their name says.
std::vector<std::string> download_problems(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code error;
  const fs::path dir = root / "download";
  if (!fs::is_directory(fs::symlink_status(dir, error))) return lines;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string actual = tests::support::sha256_hex(tests::support::read_file(entry.path()));
    if (actual != name) lines.push_back("download/" + name + " holds content " + actual);
  }
  return lines;
}

// Staging directories at the top and markers anywhere below the root.
std::vector<std::string> leftover_problems(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".installing")) lines.push_back("staging directory left: " + name);
  }
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == kMarker)
      lines.push_back("staging marker left: " + fs::relative(it->path(), root).string());
  }
  if (fs::exists(fs::symlink_status(root / "download", error)))
    lines.push_back("\"download\" is still there");
  return lines;
}

// Every file starting with installer.db is dropped, since every run rewrites the database.
TreeSnapshot root_without_database(const fs::path& root) {
  TreeSnapshot snapshot = snapshot_tree(root);
  std::erase_if(snapshot, [](const auto& item) { return item.first.starts_with("installer.db"); });
  return snapshot;
}

}  // namespace

std::string_view scenario_name(Scenario scenario) {
  switch (scenario) {
    case Scenario::FirstInstall:
      return "first_install";
    case Scenario::DeltaUpdate:
      return "delta_update";
    case Scenario::ModuleAdded:
      return "module_added";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void PrintTo(Scenario scenario, std::ostream* out) { *out << scenario_name(scenario); }

KillRig::KillRig(Scenario scenario) : scenario_(scenario) {}
KillRig::~KillRig() = default;

// Returns null, with error set, when set_up fails.
std::unique_ptr<KillRig> KillRig::create(Scenario scenario, std::string& error) {
  std::unique_ptr<KillRig> rig(new KillRig(scenario));
  if (!rig->set_up(error)) return nullptr;
  return rig;
}

bool KillRig::set_up(std::string& error) {
  auto started = tests::update_service::ServedRelease::start();
  if (!started) {
    error = "service: " + started.error();
    return false;
  }
  release_ = std::move(*started);
  fs::create_directories(work_ / "template");

  const auto packages = build_packages();
  std::map<std::string, std::string> urls;
  for (const auto& [name, bytes] : packages) {
    urls[name] = release_->write_package(name, bytes);
    // Bodies in small pieces with pauses, so that every download has a middle.
    tests::update_service::Fault slow;
    slow.slow_body = true;
    slow.slow_chunk = 8192;
    slow.slow_pause = std::chrono::milliseconds(1);
    service().set_fault(tests::update_service::package_path(name), slow);
  }
  // Each entry carries the hash and size of the bytes written and the URL write_package returned
  // for them.
  const auto host_package = [&](const std::string& name, HostVersionTriple v) {
    const std::string& bytes = packages.at(name);
    return HostUpdatePackage{v, tests::support::sha256_hex(bytes), bytes.size(), urls.at(name)};
  };
  const auto module_package = [&](const std::string& name, HostVersionTriple v, std::uint32_t mv) {
    const std::string& bytes = packages.at(name);
    return ModuleUpdatePackage{v, mv, tests::support::sha256_hex(bytes), bytes.size(),
                               urls.at(name)};
  };

  // The starting release: host 1.0.0 with module spell 4 required.
  Manifest first;
  first.host_updates.full = host_package("host-1.0.0.pkg", kV100);
  first.host_updates.modules["spell"].full = module_package("spell-4.pkg", kV100, 4);
  first.host_updates.required_modules = {"spell"};
  first.metadata_version = 1;

  std::optional<Manifest> starting_point;
  // FirstInstall serves first to an empty template. DeltaUpdate serves 1.1.0 with deltas from
  // 1.0.0 on top of an installed first. ModuleAdded serves first plus dict on top of an installed
  // first.
  switch (scenario_) {
    case Scenario::FirstInstall:
      served_ = first;
      expected_modules_ = {{"spell", 4}};
      break;
    case Scenario::DeltaUpdate: {
      starting_point = first;
      served_.host_updates.full = host_package("host-1.1.0.pkg", kV110);
      // The delta entry is tagged with 1.0.0, the installed version it starts from.
      served_.host_updates.deltas = {host_package("host-1.0.0-1.1.0.pkg", kV100)};
      ModuleUpdates& spell = served_.host_updates.modules["spell"];
      spell.full = module_package("spell-5.pkg", kV110, 5);
      spell.deltas = {module_package("spell-4-5.pkg", kV100, 4)};
      served_.host_updates.required_modules = {"spell"};
      served_.metadata_version = 1;
      expected_modules_ = {{"spell", 5}};
      previous_dir_ = "app-1.0.0";
      break;
    }
    case Scenario::ModuleAdded:
      starting_point = first;
      served_ = first;
      served_.host_updates.modules["dict"].full = module_package("dict-1.pkg", kV100, 1);
      served_.host_updates.required_modules = {"spell", "dict"};
      expected_modules_ = {{"spell", 4}, {"dict", 1}};
      previous_dir_ = "app-1.0.0";
      // In this scenario the new module lands inside app-1.0.0, so it is cut out of the snapshot
      // of the previous tree.
      added_module_dir_ = "modules/dict-1";
      break;
  }
  // "1.1.0" for DeltaUpdate, "1.0.0" for the other scenarios.
  expected_version_ = version_text(served_.host_updates.full.host_version);

  // The starting point is installed once into the template, then the manifest switches to served_;
  // every fresh root is a copy of the result.
  if (starting_point) {
    release_->write_manifest(manifest_to_json(*starting_point));
    const ChildOutcome installed = run(work_ / "template");
    if (installed.status != 0) {
      error = "installing the starting point: status " + std::to_string(installed.status) + ": " +
              shortened(installed.err);
      return false;
    }
  }
  release_->write_manifest(manifest_to_json(served_));
  return true;
}

fs::path KillRig::fresh_root() {
  const fs::path root = work_ / ("root-" + std::to_string(++roots_made_));
  // copy_symlinks keeps bin/current a link instead of copying its target.
  fs::copy(work_ / "template", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return root;
}

ChildOutcome KillRig::run(const fs::path& root, const std::map<std::string, std::string>& env,
                          std::optional<std::chrono::microseconds> kill_after) const {
  // `lsb_release` is a shell script that starts several processes per run;
  // without it on the path the probe reads /etc/os-release, to the same end.
  std::map<std::string, std::string> child_env = env;
  // emplace keeps a PATH the caller already set.
  child_env.emplace("PATH", "/nonexistent");
  support::ChildOptions options{.extra_env = std::move(child_env), .signal_after = kill_after};
  options.cleared_env.push_back("UB_KILL_*");
  return support::run_child(UB_BINARY,
                            {"--no-gui", root.string(), "mardelle", release_->service().base_url()},
                            std::move(options));
}

// Empty for FirstInstall. Taken from the fresh copy, it is the tree a kill must not change.
TreeSnapshot KillRig::previous_tree(const fs::path& root) const {
  if (!previous_dir_) return {};
  TreeSnapshot tree = snapshot_tree(root / *previous_dir_);
  return added_module_dir_ ? without(std::move(tree), *added_module_dir_) : tree;
}

std::vector<std::string> KillRig::after_kill_problems(const fs::path& root,
                                                      const TreeSnapshot& previous) const {
  std::vector<std::string> problems;
  append_problems(problems, "after the kill: ", download_problems(root));
  std::optional<StoredState> state;
  // The database is read only if it exists; a kill before it was created leaves nothing to read.
  if (fs::exists(root / "installer.db")) {
    std::vector<std::string> db_problems;
    state = read_state(root, db_problems);
    append_problems(problems, "after the kill: ", db_problems);
  }
  // Skipped before the reference run, and for ModuleAdded, where the new version's directory is
  // the one that already existed.
  if (reference_ && previous_dir_ != "app-" + expected_version_) {
    // A published tree of the new version is complete.
    const std::string dir = "app-" + expected_version_;
    const fs::path published = root / dir;
    if (fs::exists(fs::symlink_status(published))) {
      TreeSnapshot expected;
      for (const auto& [path, entry] : *reference_) {
        // For example "app-1.1.0/bin/app" becomes "bin/app".
        if (path.starts_with(dir + "/")) expected[path.substr(dir.size() + 1)] = entry;
      }
      append_problems(problems, "after the kill, " + dir + ": ",
                      tree_differences(without(std::move(expected), std::string(kMarker)),
                                       without(snapshot_tree(published), std::string(kMarker))));
      // The marker goes only once the install is recorded.
      const bool marked = fs::exists(fs::symlink_status(published / kMarker));
      const bool recorded =
          state && state->hosts &&
          std::any_of(state->hosts->begin(), state->hosts->end(), [&](const Host& h) {
            return version_text(h.host_version.version) == expected_version_ &&
                   h.install_state == InstallState::Installed;
          });
      // A tree without its marker must be recorded as Installed; the marker is compared separately
      // from the contents.
      if (!marked && !recorded)
        problems.push_back("after the kill: " + dir +
                           " has no staging marker but is not Installed");
    }
  }
  if (previous_dir_) {
    // Garbage collection may take the previous version once the new one
    // is installed: it marks the record PendingDelete or drops it first.
    bool collectable = false;
    if (state && state->hosts) {
      const auto& hosts = *state->hosts;
      const auto record = std::find_if(hosts.begin(), hosts.end(), [](const Host& h) {
        return h.host_version.version == kV100;
      });
      // With no readable database, state is empty and the previous tree must still match.
      collectable = record == hosts.end() || record->install_state == InstallState::PendingDelete;
    }
    if (!collectable) {
      append_problems(problems, "after the kill, " + *previous_dir_ + ": ",
                      tree_differences(previous, previous_tree(root)));
    }
  }
  return problems;
}

std::vector<std::string> KillRig::after_run_problems(const fs::path& root,
                                                     const ChildOutcome& outcome) const {
  std::vector<std::string> problems;
  const std::string context = "after the run: ";
  // Without status 0 and exactly "app-<version>" on standard output, the other checks are skipped.
  if (outcome.status != 0 || outcome.out != "app-" + expected_version_ + "\n") {
    problems.push_back(context + "status " + std::to_string(outcome.status) + ", out \"" +
                       outcome.out + "\", err: " + shortened(outcome.err));
    return problems;
  }
  append_problems(problems, context, leftover_problems(root));

  std::vector<std::string> db_problems;
  const auto state = read_state(root, db_problems);
  append_problems(problems, context, db_problems);
  if (!state) return problems;
  if (!state->latest || !(*state->latest == served_))
    problems.push_back(context + "\"latest/\" does not hold the served manifest");
  const std::vector<Host> hosts = state->hosts.value_or(std::vector<Host>());
  // Exactly one host record: a finished run leaves no record of the previous version.
  if (hosts.size() != 1) {
    problems.push_back(context + std::to_string(hosts.size()) + " host records");
    return problems;
  }
  const Host& host = hosts.front();
  const fs::path host_dir = root / ("app-" + expected_version_);
  // An Installed record must also have staging_complete cleared.
  if (version_text(host.host_version.version) != expected_version_ ||
      host.install_state != InstallState::Installed || host.staging_complete)
    problems.push_back(context + "the host record is not Installed at " + expected_version_);
  append_problems(problems, context, verify_problems(host_dir, host.distro_manifest));
  std::map<std::string, std::uint32_t> modules;
  for (const Module& module : host.modules) {
    const std::string& name = module.module_version.module.name;
    modules[name] = module.module_version.version;
    if (module.install_state != InstallState::Installed)
      problems.push_back(context + "module " + name + " is not Installed");
    // For example app-1.0.0/modules/dict-1/dict.
    const fs::path tree =
        host_dir / "modules" / (name + "-" + std::to_string(module.module_version.version)) / name;
    append_problems(problems, context, verify_problems(tree, module.distro_manifest));
  }
  // The map comparison requires exactly the expected names at the expected versions.
  if (modules != expected_modules_) problems.push_back(context + "unexpected module records");
  // Not set during the reference run itself, which produces it.
  if (reference_) {
    append_problems(problems, context + "against the reference tree: ",
                    tree_differences(*reference_, root_without_database(root)));
  }
  return problems;
}

std::vector<std::string> KillRig::reference_run(std::vector<std::string>& problems,
                                                std::chrono::steady_clock::duration& elapsed) {
  const fs::path root = fresh_root();
  // Numbered like the root that fresh_root has just made.
  const fs::path trace_file = work_ / ("trace-" + std::to_string(roots_made_));
  const ChildOutcome outcome = run(root, {{"UB_KILL_TRACE", trace_file.string()}});
  elapsed = outcome.elapsed;
  problems = after_run_problems(root, outcome);
  std::vector<std::string> trace;
  // On failure reference_ stays unset and the root is kept for inspection.
  if (!problems.empty()) return trace;
  reference_ = root_without_database(root);
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  std::error_code error;
  fs::remove_all(root, error);
  return trace;
}

KillCase KillRig::run_case(const std::map<std::string, std::string>& env,
                           std::optional<std::chrono::microseconds> kill_after) {
  KillCase result;
  const fs::path root = fresh_root();
  // Snapshotted before the run, from the fresh copy of the template.
  const TreeSnapshot previous = previous_tree(root);
  const ChildOutcome killed = run(root, env, kill_after);
  result.killed = killed.killed;
  if (killed.killed) {
    result.problems = after_kill_problems(root, previous);
  } else if (killed.status != 0) {
    result.problems.push_back("the run to be killed ended with status " +
                              std::to_string(killed.status) + ": " + shortened(killed.err));
  }
  // Run again without the kill settings; it must finish the install whatever the kill left.
  const ChildOutcome rerun = run(root);
  const auto after = after_run_problems(root, rerun);
  result.problems.insert(result.problems.end(), after.begin(), after.end());
  // A root with problems is kept for inspection.
  if (result.problems.empty()) {
    std::error_code error;
    fs::remove_all(root, error);
  }
  return result;
}

// Names in the order they first appear, each with the number of times it occurs in the trace.
std::vector<std::pair<std::string, std::size_t>> count_points(
    const std::vector<std::string>& trace) {
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const std::string& name : trace) {
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& item) { return item.first == name; });
    if (found == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++found->second;
    }
  }
  return counts;
}

}  // namespace tests::reliability
