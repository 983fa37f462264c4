/*
 * Checks the JSON form of the stored host list, plus two helpers over install records. Writing is
 * checked against exact text. Reading goes through read_back, which parses a text and writes it
 * again, so each accepted variant is compared with its single written form; a rejected text yields
 * the reader's message instead. The fixtures kVersion, kModuleVersionJson and small_manifest pair
 * each value with its expected JSON, so larger expectations are spliced together from them. The
 * parameterised HostStateRead suite runs both the accepted Cases and the rejected Errors through
 * that same comparison.
 */
#include "updater_client/src/install_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater_client {
namespace {

using delta_update::FileHash;
using delta_update::ManifestEntry;

// Host identifier parts are written as lowercase strings and the version triple as a three-element
// array, as kVersionJson shows.
const HostVersionIdentifier kVersion{
    {HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64}, {1, 0, 9}};
constexpr std::string_view kVersionJson =
    R"({"host":{"name":"app","release_channel":"stavik","platform":"linux","arch":"x64"},)"
    R"("version":[1,0,9]})";
// A module version nests the full host version together with the module name, followed by the
// module's own number.
const std::string kModuleVersionJson = R"({"module":{"host_version":)" + std::string(kVersionJson) +
                                       R"(,"name":"spell"},"version":3})";

delta_update::Manifest small_manifest() {
  delta_update::Manifest m;
  m.manifest_version = 3;
  m.files.emplace("a", ManifestEntry{ManifestEntry::New{FileHash::sha256("ab")}});
  return m;
}
// The manifest writes manifest_version before files, and a New entry wraps its hash in a Sha256
// key.
constexpr std::string_view kSmallManifestJson =
    R"({"manifest_version":3,"files":{"a":{"New":{"Sha256":"ab"}}}})";

// The host state read from `text`, written back, or the reader's message.
std::string read_back(std::string_view text) {
  auto hosts = hosts_from_json(text);
  if (!hosts) return hosts.error().display();
  return hosts_to_json(*hosts);
}

// `rest` is appended right after the install_state value, so it must begin with a comma when it
// adds fields; the host object is closed here.
std::string host_json(std::string_view state, std::string_view rest) {
  return R"({"host_version":)" + std::string(kVersionJson) + R"(,"install_state":")" +
         std::string(state) + "\"" + std::string(rest) + "}";
}

// A default Host is PendingInstall. A false staging_complete is left out of the text, while an
// absent manifest is still written as null.
TEST(HostStateJson, PendingHostWithoutManifest) {
  Host host;
  host.host_version = kVersion;
  EXPECT_EQ(hosts_to_json({host}),
            "[" + host_json("PendingInstall", R"(,"distro_manifest":null,"modules":[])") + "]");
}

// The aggregate order is version, state, staging_complete, manifest, modules; a true flag is
// written between install_state and distro_manifest.
TEST(HostStateJson, StagingCompleteStandsBeforeTheManifest) {
  Host host{kVersion, InstallState::Installed, true, std::nullopt, {}};
  EXPECT_EQ(hosts_to_json({host}),
            "[" +
                host_json("Installed",
                          R"(,"staging_complete":true,"distro_manifest":null,"modules":[])") +
                "]");
}

// Module objects put install_state last, unlike hosts, and a module with no manifest still writes
// null. The whole text must read back to records equal to the originals.
TEST(HostStateJson, FullRecordsRoundTrip) {
  Module spell{{{kVersion, "spell"}, 3}, small_manifest(), InstallState::PendingDelete};
  Module bare{{{kVersion, "spell"}, 3}, std::nullopt, InstallState::Installed};
  Host host{kVersion, InstallState::Installed, false, small_manifest(), {spell, bare}};
  Host other{{kVersion.host, {1, 0, 10}}, InstallState::PendingDelete, true, std::nullopt, {}};
  const std::string text = hosts_to_json({host, other});
  const std::string module_a = R"({"module_version":)" + kModuleVersionJson +
                               R"(,"distro_manifest":)" + std::string(kSmallManifestJson) +
                               R"(,"install_state":"PendingDelete"})";
  const std::string module_b = R"({"module_version":)" + kModuleVersionJson +
                               R"(,"distro_manifest":null,"install_state":"Installed"})";
  EXPECT_EQ(text,
            "[" +
                host_json("Installed", R"(,"distro_manifest":)" + std::string(kSmallManifestJson) +
                                           R"(,"modules":[)" + module_a + "," + module_b + "]") +
                R"(,{"host_version":{"host":{"name":"app","release_channel":"stavik",)"
                R"("platform":"linux","arch":"x64"},"version":[1,0,10]},)"
                R"("install_state":"PendingDelete","staging_complete":true,)"
                R"("distro_manifest":null,"modules":[]}])");
  auto back = hosts_from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, (std::vector<Host>{host, other}));
}

// Whitespace around an empty array is accepted on reading.
TEST(HostStateJson, EmptyList) {
  EXPECT_EQ(hosts_to_json({}), "[]");
  auto hosts = hosts_from_json(" [ ] ");
  ASSERT_TRUE(hosts);
  EXPECT_TRUE(hosts->empty());
}

struct ReadCase {
  std::string text;
  std::string outcome;  // the host state written back, or the message
};

class HostStateRead : public testing::TestWithParam<ReadCase> {};

TEST_P(HostStateRead, Outcome) {
  EXPECT_EQ(read_back(GetParam().text), GetParam().outcome) << GetParam().text;
}

const std::string kPlain =
    "[" + host_json("Installed", R"(,"distro_manifest":null,"modules":[])") + "]";

// The message is reported just after the first occurrence of `at`.
ReadCase fails(std::string text, std::string_view message, std::string_view at) {
  // The column is the 1-based position of the last character of `at`: for text "null" with at
  // "null", find gives 0 and the column is 4. Only the first occurrence counts, so `at` has to
  // pick out the intended spot.
  const std::size_t column = text.find(at) + at.size();
  return {std::move(text), std::string(message) + " at line 1 column " + std::to_string(column)};
}

const std::string kHostHead = R"({"host_version":)" + std::string(kVersionJson);

// Each accepted text is compared with its written form. An explicit false flag or a missing
// distro_manifest reads as the default, and fields may come in any order. Unknown fields with
// nested values are skipped, and so is an unknown manifest field. Hosts and modules may also be
// positional arrays, and an install state may take the map form {"Installed":null}.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostStateRead,
    testing::Values(
        ReadCase{"[" + host_json("Installed", R"(,"staging_complete":false,"modules":[])") + "]",
                 kPlain},
        ReadCase{"[" + host_json("Installed", R"(,"modules":[],"distro_manifest":null)") + "]",
                 kPlain},
        ReadCase{"[" + host_json("Installed", R"(,"modules":[],"x":{"y":[]})") + "]", kPlain},
        ReadCase{"[" + host_json("Installed", R"(,"staging_complete":true,"modules":[])") + "]",
                 "[" +
                     host_json("Installed",
                               R"(,"staging_complete":true,"distro_manifest":null,"modules":[])") +
                     "]"},
        ReadCase{R"([[)" + std::string(kVersionJson) + R"(,{"Installed":null},false,null,[]]])",
                 kPlain},
        ReadCase{
            "[" +
                host_json("Installed", R"(,"distro_manifest":{"files":{"a":"Deleted"},)"
                                       R"("manifest_version":1,"c":0},"modules":[])") +
                "]",
            "[" +
                host_json("Installed",
                          R"(,"distro_manifest":{"manifest_version":1,"files":{"a":"Deleted"}},)"
                          R"("modules":[])") +
                "]"},
        ReadCase{"[" +
                     host_json("Installed", R"(,"modules":[{"install_state":{"Installed":null},)"
                                            R"("module_version":)" +
                                                kModuleVersionJson + "}]") +
                     "]",
                 "[" +
                     host_json("Installed", R"(,"distro_manifest":null,"modules":[)"
                                            R"({"module_version":)" +
                                                kModuleVersionJson +
                                                R"(,"distro_manifest":null,)"
                                                R"("install_state":"Installed"}])") +
                     "]"},
        ReadCase{"[" +
                     host_json("Installed", R"(,"modules":[[)" + kModuleVersionJson +
                                                R"(,null,"PendingInstall"]])") +
                     "]",
                 "[" +
                     host_json("Installed", R"(,"distro_manifest":null,"modules":[)"
                                            R"({"module_version":)" +
                                                kModuleVersionJson +
                                                R"(,"distro_manifest":null,)"
                                                R"("install_state":"PendingInstall"}])") +
                     "]"}));

// The map case is reported at column 0, so its outcome is spelled out rather than built with
// fails. The others show several rules: null and integers are not taken as booleans, and missing
// fields are reported at the object's closing brace. Variant names are case sensitive and repeated
// fields are refused. Positional hosts need five elements and modules three, a unit variant
// accepts only null, a manifest needs manifest_version, and text after the array fails.
INSTANTIATE_TEST_SUITE_P(
    Errors, HostStateRead,
    testing::Values(
        ReadCase{R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
        fails("null", "invalid type: null, expected a sequence", "null"),
        fails(R"(["x"])", "invalid type: string \"x\", expected struct Host", R"("x")"),
        fails("[" + host_json("Installed", R"(,"staging_complete":null,"modules":[])") + "]",
              "invalid type: null, expected a boolean", "null"),
        fails("[" + host_json("Installed", R"(,"staging_complete":1,"modules":[])") + "]",
              "invalid type: integer `1`, expected a boolean", ":1"),
        fails("[" + host_json("Installed", R"(,"distro_manifest":null)") + "]",
              "missing field `modules`", "null}"),
        fails("[" + kHostHead + R"(,"modules":[]}])", "missing field `install_state`", "[]}"),
        fails("[" + host_json("installed", R"(,"modules":[])") + "]",
              "unknown variant `installed`, expected one of `PendingInstall`, `Installed`, "
              "`PendingDelete`",
              R"("installed")"),
        fails("[" + host_json("Installed", R"(,"install_state":"Installed","modules":[])") + "]",
              "duplicate field `install_state`", R"("Installed","install_state")"),
        fails("[[" + std::string(kVersionJson) + R"(,"Installed",false,null]])",
              "invalid length 4, expected struct Host with 5 elements", "null]"),
        fails("[" + host_json("Installed", R"(,"modules":[5])") + "]",
              "invalid type: integer `5`, expected struct Module", "[5"),
        fails("[" + host_json("Installed", R"(,"modules":[[)" + kModuleVersionJson + "]]") + "]",
              "invalid length 1, expected struct Module with 3 elements", "3}]"),
        fails("[" +
                  host_json("Installed",
                            R"(,"modules":[{"module_version":)" + kModuleVersionJson + "}]") +
                  "]",
              "missing field `install_state`", "3}}"),
        fails("[" +
                  host_json("Installed", R"(,"modules":[{"install_state":{"Installed":1},)"
                                         R"("module_version":)" +
                                             kModuleVersionJson + "}]") +
                  "]",
              "invalid type: integer `1`, expected unit", R"("Installed":1)"),
        fails("[" + host_json("Installed", R"(,"distro_manifest":{"files":{}},"modules":[])") + "]",
              "missing field `manifest_version`", R"({"files":{}})"),
        fails(kPlain + "]", "trailing characters", "]]")));

// Only Installed hosts count; the result is the largest of their versions and the floor argument.
TEST(InstallRecords, MaxInstalledHostVersion) {
  auto host = [](HostVersionTriple v, InstallState state) {
    return Host{{kVersion.host, v}, state, false, std::nullopt, {}};
  };
  const std::vector<Host> hosts{
      host({1, 0, 5}, InstallState::Installed), host({1, 0, 9}, InstallState::PendingDelete),
      host({1, 0, 7}, InstallState::Installed), host({1, 1, 0}, InstallState::PendingInstall)};
  // PendingDelete 1.0.9 and PendingInstall 1.1.0 are skipped, so Installed 1.0.7 beats the zero
  // floor.
  EXPECT_EQ(max_installed_host_version(hosts, {0, 0, 0}), (HostVersionTriple{1, 0, 7}));
  // The floor 1.0.8 lies above every Installed version and wins.
  EXPECT_EQ(max_installed_host_version(hosts, {1, 0, 8}), (HostVersionTriple{1, 0, 8}));
  // With no Installed host, or with no host at all, the floor comes back unchanged.
  EXPECT_EQ(max_installed_host_version({hosts[1], hosts[3]}, {0, 3, 0}),
            (HostVersionTriple{0, 3, 0}));
  EXPECT_EQ(max_installed_host_version({}, {2, 0, 0}), (HostVersionTriple{2, 0, 0}));
}

// The debug form prints the module map in key order ("a\"b" before "spell"), escapes the quote in
// the key, and shows absent optionals as None.
TEST(InstallRecords, CurrentVersionsDiagnosticForm) {
  HostCurrentVersions versions;
  versions.current_host = {1, 0, 9};
  versions.current_modules = {{"spell", 3}, {"a\"b", 0}};
  Manifest m;
  m.host_updates.full = {{1, 0, 9}, "ab", std::nullopt, "u"};
  versions.pinned_update = m;
  EXPECT_EQ(debug_string(versions),
            "HostCurrentVersions { current_host: HostVersionTriple(1, 0, 9), current_modules: "
            "{\"a\\\"b\": 0, \"spell\": 3}, last_successful_update: None, running_update: None, "
            "pinned_update: Some(" +
                debug_string(m) + ") }");
  EXPECT_EQ(debug_string(HostCurrentVersions{}),
            "HostCurrentVersions { current_host: HostVersionTriple(0, 0, 0), current_modules: {}, "
            "last_successful_update: None, running_update: None, pinned_update: None }");
  EXPECT_EQ(debug_string(InstallState::PendingDelete), "PendingDelete");
}

}  // namespace
}  // namespace updater_client
