// Hostile releases served to the built program: paths that climb out of the
// tree, links that lead outside with members beneath them, hard links to
// outside files, bad package hashes and module names, huge long-name records
// and deeply nested JSON. Each run must fail with status 1 and its reason,
// and leave everything outside the install root (and the installed version)
// as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/hostile/e2e_support.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/update_service/local_update_service.hpp"

namespace tests::hostile {
namespace {

namespace fs = std::filesystem;
using tests::support::OnWalkError;
using tests::support::PackageDescription;
using tests::support::snapshot_tree;
using tests::support::TarWriter;
using tests::support::TreeSnapshot;

// 16 × 1024 × 1024 = 16,777,216 bytes. That is sixteen times the 1 MiB named in the long-name and
// pax reasons below, so each record is far past that limit.
constexpr std::size_t kManyMegabytes = 16 * 1024 * 1024;
// Depth of the nested JSON cases. One million levels of `[` or `{"x":` is far deeper than a parser
// can go by recursion alone.
constexpr std::size_t kMillion = 1000 * 1000;

// What a case may use to build its release.
struct CaseContext {
  // A reference: a CaseContext is only usable while the Release it names lives. The test builds it
  // in its own body from `installed_->release`.
  const Release& release;
  fs::path decoy;  // absolute; links and absolute paths aim here

  // A manifest whose full package of the target version is `package`.
  void serve_full(std::string_view package) const { release.serve_full("hostile.pkg", package); }
  // Turns the description into package bytes and hands them to the overload above.
  void serve_full(const PackageDescription& package) const { serve_full(package.plain_package(1)); }
  // A delta from the installed version, beside a harmless full package.
  void serve_delta(const PackageDescription& delta) const {
    release.serve_delta("hostile.pkg", delta.plain_package(1));
  }
  // The full package with its hash text replaced.
  void serve_package_hash(const std::string& sha256) const {
    // `ref` is a local value of type PackageRef, so only this copy gets the hostile hash text.
    // That copy is what goes into the manifest.
    PackageRef ref = release.add_package(
        "hostile.pkg", PackageDescription().add_new("bin/app", "app 1.0.1").plain_package());
    ref.sha256 = sha256;
    release.set_manifest(manifest_json(host_package_json(kTarget, ref)));
  }
  // A required module of the target version under this name.
  void serve_module(const std::string& name, std::optional<std::string> sha256 = {}) const {
    // The host package is harmless. Only the module's name, or its hash when one is given, carries
    // the hostile part.
    const PackageRef host = release.add_package(
        "full.pkg", PackageDescription().add_new("bin/app", "app 1.0.1").plain_package());
    PackageRef module = release.add_package(
        "module.pkg", PackageDescription().add_new("spell.dat", "words").plain_package());
    // The module-name cases pass no hash, so the real one stays and only the name is wrong.
    if (sha256) module.sha256 = *sha256;
    const std::string quoted = "\"" + name + "\"";
    // The quoted name appears twice: as the key of the module object and as the only element of
    // the array passed last. For "a/b" that is `{"a/b":{"full":...,"deltas":[]}}` and `["a/b"]`.
    release.set_manifest(manifest_json(host_package_json(kTarget, host), {},
                                       "{" + quoted + R"(:{"full":)" +
                                           module_package_json(kTarget, 1, module) +
                                           R"(,"deltas":[]})" + "}",
                                       "[" + quoted + "]"));
  }
};

// One parameter of the suite. The instantiation uses `name` as the test name, so it must hold only
// letters, digits and underscores.
struct HostileCase {
  std::string name;
  // Runs once per test, after the installed tree and the outside have been snapshotted.
  std::function<void(const CaseContext&)> serve;
  // A part of the reason shown after "Installation failed: ".
  std::string reason;
};

// googletest finds this by argument-dependent lookup, so failure messages show the case name
// instead of a byte dump of the struct.
void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.name; }

// Depth opening brackets, then as many closing ones. For example, nested(3) is `[[[]]]`. The
// result is valid JSON of 2 × depth bytes, so nested(kMillion) is 2,000,000 bytes.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<HostileCase> hostile_cases() {
  // Reasons shared by several cases. Each must appear verbatim in stderr, after "Installation
  // failed: ".
  const std::string kEscapes = "path escapes the tree";
  const std::string kHardLinkOutside = "hard link target outside the tree";
  const std::string kThroughLink = "refusing to follow the symbolic link";
  std::vector<HostileCase> cases;
  // Captures `cases` by reference. That is fine because `add` is only called inside this function.
  auto add = [&](std::string name, std::function<void(const CaseContext&)> serve,
                 std::string reason) {
    cases.push_back({std::move(name), std::move(serve), std::move(reason)});
  };

  add(
      "ManifestKeyClimbingOut",
      [](const CaseContext& c) {
        // The key climbs two levels to the decoy. The expected reason shows the key is refused by
        // its path, not by what it would overwrite.
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1").add_new("../../decoy/victim", "overwritten");
        c.serve_full(p);
      },
      kEscapes);
  add(
      "ManifestKeyAbsolute",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        // The decoy path is absolute, so "files" + key makes the member name. With a decoy of
        // "/t/decoy", the key is "/t/decoy/victim" and the member is "files/t/decoy/victim".
        p.entry((c.decoy / "victim").string(), tests::support::new_entry_json("overwritten"));
        p.members().file("files" + (c.decoy / "victim").string(), "overwritten");
        c.serve_full(p);
      },
      kEscapes);
  add(
      "DeltaKeyCopyingFromOutside",
      [](const CaseContext& c) {
        PackageDescription p;
        // A delta entry asking to carry over an "unchanged" file from a path that climbs out of
        // the installed tree.
        p.add_new("bin/app", "app 1.0.1").add_existing("../../decoy/victim", "precious");
        c.serve_delta(p);
      },
      kEscapes);
  add(
      "DeltaPatchOfAnOutsideFile",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1")
            .add_bsdiff("../../decoy/victim", "precious", "overwritten");
        c.serve_delta(p);
      },
      kEscapes);
  add(
      "MemberPathClimbingOut",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        // The member climbs after its files/ prefix. The expected reason shows it is matched
        // against manifest keys and refused as unlisted, not resolved on disk.
        p.members().file("files/../../decoy/planted", "planted");
        c.serve_full(p);
      },
      "not in manifest");
  add(
      "MemberPathAbsolute",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        // Without the files/ prefix the member is refused by its name alone.
        p.members().file((c.decoy / "planted").string(), "planted");
        c.serve_full(p);
      },
      "path must start with files/");
  add(
      "LinkOutsideThenFileBeneath",
      [](const CaseContext& c) {
        PackageDescription p;
        // `d` is a link to the absolute decoy, and `d/planted` would be written through it. The
        // link may be created, but writing beneath it must not follow it.
        p.add_symlink("d", c.decoy.string()).add_new("d/planted", "planted");
        c.serve_full(p);
      },
      kThroughLink);
  add(
      "RelativeLinkUpThenFileBeneath",
      [](const CaseContext& c) {
        PackageDescription p;
        // The same case with a relative target, so a check that only looks for absolute targets
        // would miss it.
        p.add_symlink("d", "../../decoy").add_new("d/victim", "overwritten");
        c.serve_full(p);
      },
      kThroughLink);
  add(
      "LinkOutsideThenDirectoryBeneath",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_symlink("d", c.decoy.string()).add_directory("d/planted");
        c.serve_full(p);
      },
      kThroughLink);
  add(
      "LinkOutsideThenLinkBeneath",
      [](const CaseContext& c) {
        PackageDescription p;
        // The target "/nowhere" never matters: the refusal comes at `d`, before the link beneath
        // it is made.
        p.add_symlink("d", c.decoy.string()).add_symlink("d/victim", "/nowhere");
        c.serve_full(p);
      },
      kThroughLink);
  add(
      "LinkOutsideThenUnchangedFileBeneath",
      [](const CaseContext& c) {
        PackageDescription p;
        // In the delta, `lib` becomes a link out. The unchanged `lib/data.txt` must then not be
        // placed through that link.
        p.add_symlink("lib", c.decoy.string()).add_existing("lib/data.txt", "data 1.0.0");
        c.serve_delta(p);
      },
      kThroughLink);
  add(
      "HardLinkToAnAbsolutePath",
      [](const CaseContext& c) {
        PackageDescription p;
        p.entry("h", tests::support::link_entry_json("h"));
        // The manifest entry is harmless. Only the hard-link member's target, an absolute path,
        // points outside.
        p.members().hard_link("files/h", (c.decoy / "victim").string());
        c.serve_full(p);
      },
      kHardLinkOutside);
  add(
      "HardLinkClimbingOut",
      [](const CaseContext& c) {
        PackageDescription p;
        p.entry("h", tests::support::link_entry_json("h"));
        // This target keeps the files/ prefix but climbs out after it.
        p.members().hard_link("files/h", "files/../../decoy/victim");
        c.serve_full(p);
      },
      kHardLinkOutside);
  add(
      "HardLinkOutsideTheArchive",
      [](const CaseContext& c) {
        PackageDescription p;
        p.entry("h", tests::support::link_entry_json("h"));
        // This target lacks the files/ prefix, so it names something beside the archive's files/
        // tree.
        p.members().hard_link("files/h", "../decoy/victim");
        c.serve_full(p);
      },
      kHardLinkOutside);
  add(
      "HardLinkThroughALinkOutside",
      [](const CaseContext& c) {
        PackageDescription p;
        // The hard-link target itself stays under files/, but passes through the link `d`. The
        // expected reason is therefore the link refusal, not the hard-link one.
        p.add_symlink("d", c.decoy.string());
        p.entry("h", tests::support::link_entry_json("h"));
        p.members().hard_link("files/h", "files/d/victim");
        c.serve_full(p);
      },
      kThroughLink);
  // The kernel ends a name at a NUL byte: "..\0" would be opened as "..".
  const std::string kClimbingNul = std::string("..\0/..\0", 7) + "/decoy";
  const std::string kNulInPath = "pax extension path holds a NUL byte";
  const std::string kNulInLinkPath = "pax extension linkpath holds a NUL byte";
  add(
      "ManifestKeyHoldingANulByte",
      [kClimbingNul](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.entry(kClimbingNul + "/victim", tests::support::new_entry_json("overwritten"));
        // A pax record applies to the next member. The placeholder header name is replaced by this
        // path, which holds the NULs.
        p.members().pax({{"path", "files/" + kClimbingNul + "/victim"}});
        p.members().file("files/placeholder", "overwritten");
        c.serve_full(p);
      },
      kEscapes);
  add(
      "ManifestKeyHoldingANulByteForADirectory",
      [kClimbingNul](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.entry(kClimbingNul + "/planted", tests::support::link_entry_json(""));
        p.members().pax({{"path", "files/" + kClimbingNul + "/planted"}});
        // The same case, but the member after the pax record is a directory.
        p.members().directory("files/placeholder");
        c.serve_full(p);
      },
      kEscapes);
  add(
      "DeltaKeyHoldingANulByte",
      [kClimbingNul](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1").add_existing(kClimbingNul + "/victim", "precious");
        c.serve_delta(p);
      },
      kEscapes);
  add(
      "PaxPathHoldingANulByte",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        // 13 bytes of "files/bin/app", one NUL and 20 bytes of "/../../decoy/planted", 34 in all.
        // Cut at the NUL, the path would be the listed key, so the record itself must be refused.
        p.members().pax({{"path", std::string("files/bin/app\0/../../decoy/planted", 34)}});
        p.members().file("files/placeholder", "planted");
        c.serve_full(p);
      },
      kNulInPath);
  add(
      "PaxLinkpathHoldingANulByteForASymlink",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.entry("s", tests::support::link_entry_json((c.decoy / "victim").string()));
        // Appends a NUL and 'x'. The manifest's link target is the clean path, so only the NUL
        // sets the two apart.
        p.members().pax({{"linkpath", (c.decoy / "victim").string() + std::string("\0x", 2)}});
        p.members().symlink("files/s", "placeholder");
        c.serve_full(p);
      },
      kNulInLinkPath);
  add(
      "PaxLinkpathHoldingANulByteForAHardLink",
      [kClimbingNul](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.entry("h", tests::support::link_entry_json("h"));
        p.members().pax({{"linkpath", "files/" + kClimbingNul + "/victim"}});
        // The header's own target, files/bin/app, is inside the tree. The pax linkpath replaces it
        // with the climbing path that holds NULs.
        p.members().hard_link("files/h", "files/bin/app");
        c.serve_full(p);
      },
      kNulInLinkPath);
  add(
      "PackageHashTooShort",
      [](const CaseContext& c) { c.serve_package_hash(std::string(63, 'a')); },
      "invalid package hash");
  add(
      "PackageHashUpperCase",
      [](const CaseContext& c) { c.serve_package_hash(std::string(64, 'A')); },
      "invalid package hash");
  add(
      "PackageHashClimbingOut",
      [](const CaseContext& c) { c.serve_package_hash("../../decoy/victim"); },
      "invalid package hash");
  add(
      "ModulePackageHashClimbingOut",
      [](const CaseContext& c) { c.serve_module("spell", "../../../decoy/victim"); },
      "invalid package hash");
  add(
      "ModuleNameDotDot", [](const CaseContext& c) { c.serve_module(".."); },
      "invalid module name");
  add(
      "ModuleNameWithSlash", [](const CaseContext& c) { c.serve_module("a/b"); },
      "invalid module name");
  add(
      "ModuleNameEmpty", [](const CaseContext& c) { c.serve_module(""); }, "invalid module name");
  add(
      "ModuleNameDotDotWithANulByte", [](const CaseContext& c) { c.serve_module(R"(..\u0000)"); },
      "invalid module name");
  add(
      "GnuLongNameOfManyMegabytes",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.members().gnu_long_name("files/" + std::string(kManyMegabytes, 'n'));
        p.members().file("files/short", "x");
        c.serve_full(p);
      },
      "long name record larger than 1 MiB");
  add(
      "GnuLongLinkOfManyMegabytes",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.entry("s", tests::support::link_entry_json("s"));
        p.members().gnu_long_link(std::string(kManyMegabytes, 'n'));
        p.members().symlink("files/s", "short");
        c.serve_full(p);
      },
      "long link record larger than 1 MiB");
  add(
      "PaxPathOfManyMegabytes",
      [](const CaseContext& c) {
        PackageDescription p;
        p.add_new("bin/app", "app 1.0.1");
        p.members().pax({{"path", "files/" + std::string(kManyMegabytes, 'n')}});
        p.members().file("files/short", "x");
        c.serve_full(p);
      },
      "pax extension record larger than 1 MiB");
  add(
      "UpdateManifestNestedAMillionDeep",
      [](const CaseContext& c) {
        std::string text;
        // Each level adds the five bytes `{"x":`. With two levels the text is `{"x":{"x":1}}`.
        for (std::size_t i = 0; i < kMillion; ++i) text += R"({"x":)";
        c.release.set_manifest(text + "1" + std::string(kMillion, '}'));
      },
      "recursion limit exceeded");
  add(
      "UpdateManifestMemberNestedAMillionDeep",
      [](const CaseContext& c) {
        const PackageRef ref = c.release.add_package(
            "full.pkg", PackageDescription().add_new("bin/app", "app 1.0.1").plain_package());
        // The deep `notes` value comes first. `substr(1)` drops the first character of the real
        // manifest, which this splice relies on being its opening brace, so the two join as one
        // object.
        c.release.set_manifest(R"({"notes":)" + nested(kMillion) + "," +
                               manifest_json(host_package_json(kTarget, ref)).substr(1));
      },
      "recursion limit exceeded");
  add(
      "PackageManifestNestedAMillionDeep",
      [](const CaseContext& c) {
        const std::string manifest =
            R"({"manifest_version":1,"files":{},"notes":)" + nested(kMillion) + "}";
        // Built by hand with TarWriter so the package's own manifest can hold the deep `notes`
        // value.
        c.serve_full(tests::support::brotli_compress(TarWriter()
                                                         .file("delta_manifest.json", manifest)
                                                         .file("files/bin/app", "app 1.0.1")
                                                         .finish()
                                                         .bytes(),
                                                     1));
      },
      "recursion limit exceeded");
  return cases;
}

// Every case starts from a copy of one installed 1.0.0.
class HostileRelease : public SentinelSuite<> {
 protected:
  // The base SetUp may fail fatally, and nothing below may run then. Afterwards a nested file in
  // the decoy and a neighbour in the sentinel directory exist before any case runs.
  void SetUp() override {
    SentinelSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(decoy_ / "sub");
    tests::support::write_file(decoy_ / "sub" / "inner", "inner");
    tests::support::write_file(sentinel_ / "neighbour", "neighbour");
  }
};

class HostileInput : public HostileRelease, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileInput, FailsWithItsReasonAndChangesNothingOutsideTheRoot) {
  const HostileCase& hostile = GetParam();
  const TreeSnapshot outside_before = outside_root();
  const TreeSnapshot installed_before = snapshot_tree(root_ / "app-1.0.0", OnWalkError::Abort);
  // An empty snapshot would make the equality check at the end pass trivially.
  ASSERT_FALSE(installed_before.empty());

  // `decoy` is made absolute because cases join it into link targets and member names that must be
  // absolute.
  hostile.serve(CaseContext{installed_->release, fs::absolute(decoy_)});
  const Outcome outcome = run(root_);
  // Keeps stderr in the test report even when the case passes.
  RecordProperty("stderr", outcome.err);

  EXPECT_EQ(outcome.status, 1) << outcome.err;
  // A successful run prints the installed version, so empty stdout means nothing was reported as
  // installed.
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Installation failed: "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(hostile.reason), std::string::npos) << outcome.err;
  EXPECT_EQ(outside_root(), outside_before);
  EXPECT_EQ(snapshot_tree(root_ / "app-1.0.0", OnWalkError::Abort), installed_before);
  // symlink_status, so a dangling link named app-1.0.1 still counts as published.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "app-1.0.1")));
}

// The failed run leaves its staging tree with a link to the outside; the
// next run clears it without following the link.
TEST_F(HostileRelease, LeftoverLinkToTheOutsideIsRemovedWithoutFollowingIt) {
  const TreeSnapshot outside_before = outside_root();
  const CaseContext context{installed_->release, fs::absolute(decoy_)};
  PackageDescription hostile;
  // Both links lead out. The run fails at `d/planted`, and `e` is left in the staging tree for the
  // next run.
  hostile.add_symlink("d", context.decoy.string()).add_symlink("e", context.decoy.string());
  hostile.add_new("d/planted", "planted");
  context.serve_full(hostile);
  const Outcome failed = run(root_);
  ASSERT_EQ(failed.status, 1) << failed.err;
  // Asserts the premise: without the leftover link, the second run would prove nothing.
  ASSERT_TRUE(fs::is_symlink(root_ / ".app-1.0.1.installing" / "e"));

  // The outside comparison below shows the second run cleared the staging tree by removing `e`
  // itself, not the decoy behind it.
  context.serve_full(PackageDescription().add_new("bin/app", "app 1.0.1"));
  const Outcome next = run(root_);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "app-1.0.1\n");
  EXPECT_EQ(outside_root(), outside_before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".app-1.0.1.installing")));
}

// hostile_cases runs once when the tests are registered. Each case becomes one test named after
// its `name`.
INSTANTIATE_TEST_SUITE_P(Releases, HostileInput, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tests::hostile
