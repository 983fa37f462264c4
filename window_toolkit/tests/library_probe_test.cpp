/*
 * Tests how the toolkit finds each display back end's shared libraries and checks the symbols it
 * needs from them. backend_library_groups gives ordered groups of candidate file names,
 * probe_libraries and probe_backend_libraries open one name per group, and check_backend_symbols
 * inspects the opened handles. The symbol checks swap one real library for a stub that exports
 * only libxkbcommon's main functions, so each case shows which library fails first and the text it
 * reports. Tests that open real libraries expect the back ends' runtime libraries to be installed
 * where dlopen can find them.
 */
#include "window_toolkit/src/library_probe.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace window_toolkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reduces groups to their file-name lists so that a whole table can be compared with one
// EXPECT_EQ.
std::vector<std::vector<std::string>> names_of(std::span<const LibraryGroup> groups) {
  std::vector<std::vector<std::string>> names;
  for (const LibraryGroup& group : groups) names.push_back(group.file_names);
  return names;
}

// Pins both the order of the groups and the order of names within each group: the versioned name
// first, then the unversioned one. libxcb has only its versioned name. Later tests index libraries
// by these positions (X11: 0 is libX11, 4 is libxcb, 5 is libxkbcommon, 6 is libxkbcommon-x11).
TEST(LibraryProbe, GroupsOfEachBackEnd) {
  EXPECT_EQ(
      names_of(backend_library_groups(DisplayBackend::Wayland)),
      (std::vector<std::vector<std::string>>{{"libwayland-client.so.0", "libwayland-client.so"},
                                             {"libxkbcommon.so.0", "libxkbcommon.so"}}));
  EXPECT_EQ(
      names_of(backend_library_groups(DisplayBackend::X11)),
      (std::vector<std::vector<std::string>>{{"libX11.so.6", "libX11.so"},
                                             {"libXcursor.so.1", "libXcursor.so"},
                                             {"libX11-xcb.so.1", "libX11-xcb.so"},
                                             {"libXi.so.6", "libXi.so"},
                                             {"libxcb.so.1"},
                                             {"libxkbcommon.so.0", "libxkbcommon.so"},
                                             {"libxkbcommon-x11.so.0", "libxkbcommon-x11.so"}}));
}

TEST(LibraryProbe, OpensTheFirstLoadableNameOfEveryGroup) {
  for (DisplayBackend backend : {DisplayBackend::Wayland, DisplayBackend::X11}) {
    auto libraries = probe_backend_libraries(backend);
    ASSERT_TRUE(libraries) << libraries.error();
    const auto groups = backend_library_groups(backend);
    // One opened library per group, in group order, so index i of the result matches group i.
    ASSERT_EQ(libraries->size(), groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ((*libraries)[i].file_name(), groups[i].file_names.front());
      EXPECT_NE((*libraries)[i].handle(), nullptr);
    }
  }
}

// The first group loads through its second name, libc.so.6. The second group fails on both names.
// The expected text therefore lists only the second group's names, each followed by its dlerror
// text. The third group is absent from the text, so probing stops at the first group that fails.
TEST(LibraryProbe, ReasonListsEveryNameTriedInTheFailingGroupOnly) {
  const std::vector<LibraryGroup> groups = {
      {{"libmissing-a.so.1", "libc.so.6"}},
      {{"libmissing-b.so.1", "libmissing-b.so"}},
      {{"libmissing-never-tried.so"}},
  };
  auto libraries = probe_libraries(groups);
  ASSERT_FALSE(libraries);
  EXPECT_EQ(libraries.error(),
            "Missing GUI library (libmissing-b.so.1: libmissing-b.so.1: cannot open shared object "
            "file: No such file or directory; libmissing-b.so: libmissing-b.so: cannot open "
            "shared object file: No such file or directory)");
}

// libc.so.6 opens, so the later name is never tried and the group yields exactly one library.
TEST(LibraryProbe, AGroupStopsAtTheFirstNameThatLoads) {
  auto libraries = probe_libraries(std::vector<LibraryGroup>{{{"libc.so.6", "libmissing.so"}}});
  ASSERT_TRUE(libraries) << libraries.error();
  ASSERT_EQ(libraries->size(), 1u);
  EXPECT_EQ((*libraries)[0].file_name(), "libc.so.6");
}

// The real libraries of a back end with one replaced by the stub, a
// libxkbcommon that has the main functions and no compose functions.
BackendLibraries with_stub_at(DisplayBackend backend, std::optional<std::size_t> index) {
  // ADD_FAILURE records the problem without ending the helper, so the test goes on and fails where
  // it checks.
  auto libraries = probe_backend_libraries(backend);
  if (!libraries) ADD_FAILURE() << libraries.error();
  if (index) {
    // RTLD_LOCAL keeps the stub's symbols out of the global namespace, so later lookups only find
    // them through this handle.
    void* stub = dlopen(TOOLKIT_SYMBOL_STUB, RTLD_LAZY | RTLD_LOCAL);
    if (stub == nullptr) ADD_FAILURE() << dlerror();
    (*libraries)[*index] = LoadedLibrary(stub, TOOLKIT_SYMBOL_STUB);
  }
  return std::move(*libraries);
}

// One row of the symbol-check table. name becomes the test's suffix, and stub_index chooses the
// library that is replaced, with nullopt meaning none.
struct CheckCase {
  const char* name;
  DisplayBackend backend;
  std::optional<std::size_t> stub_index;
  // Empty: the check passes.
  std::string error_prefix;
  // A substring the error must also contain, checked after the prefix. An empty string matches any
  // error.
  std::string error_part;
};

class SymbolCheck : public ::testing::TestWithParam<CheckCase> {};

// Each case replaces at most one library and checks whether the check passes or fails, comparing
// any error with the row's prefix and substring.
TEST_P(SymbolCheck, StopsAtTheFirstFailingLibraryWithItsText) {
  const CheckCase& c = GetParam();
  const BackendLibraries libraries = with_stub_at(c.backend, c.stub_index);
  auto checked = check_backend_symbols(c.backend, libraries);
  if (c.error_prefix.empty()) {
    EXPECT_TRUE(checked) << checked.error();
    return;
  }
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), StartsWith(c.error_prefix));
  EXPECT_THAT(checked.error(), HasSubstr(c.error_part));
}

// The text used when a whole group fails its check, naming the group's file names rather than a
// single symbol.
const std::string xkb_text =
    "Could not load the required symbols from libxkbcommon.so.0 / libxkbcommon.so";

// When the stub stands in for a keyboard-map or Wayland client library, the error names the group.
// For the X11 client and xcb libraries it names the first symbol not found, together with the
// stub's path and dlerror's text.
INSTANTIATE_TEST_SUITE_P(
    Table, SymbolCheck,
    ::testing::Values(
        CheckCase{"WaylandComplete", DisplayBackend::Wayland, std::nullopt, "", ""},
        CheckCase{"X11Complete", DisplayBackend::X11, std::nullopt, "", ""},
        // The stub lacks the compose functions.
        CheckCase{"WaylandKeyboardMap", DisplayBackend::Wayland, 1, xkb_text, xkb_text},
        CheckCase{"X11KeyboardMap", DisplayBackend::X11, 5, xkb_text, xkb_text},
        CheckCase{"WaylandClient", DisplayBackend::Wayland, 0,
                  "Could not load the required symbols from libwayland-client.so.0 / "
                  "libwayland-client.so",
                  ""},
        CheckCase{"X11ClientNamesTheSymbolAndLibrary", DisplayBackend::X11, 0,
                  "Could not load the symbol `XOpenDisplay` from " TOOLKIT_SYMBOL_STUB ": ",
                  "undefined symbol: XOpenDisplay"},
        CheckCase{"X11Xcb", DisplayBackend::X11, 4,
                  "Could not load the symbol `xcb_get_setup` from " TOOLKIT_SYMBOL_STUB ": ", ""},
        CheckCase{"X11KeyboardMapForX11", DisplayBackend::X11, 6,
                  "Could not load the required symbols from libxkbcommon-x11.so.0 / "
                  "libxkbcommon-x11.so",
                  ""}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// Both libX11 (index 0) and libxkbcommon (index 5) are replaced by the stub. The whole error
// equals xkb_text, which shows that the libxkbcommon check fails before libX11 is looked at.
TEST(SymbolCheckOrder, KeyboardMapIsCheckedBeforeTheClientLibrary) {
  BackendLibraries libraries = with_stub_at(DisplayBackend::X11, 5);
  void* stub = dlopen(TOOLKIT_SYMBOL_STUB, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(stub, nullptr);
  libraries[0] = LoadedLibrary(stub, TOOLKIT_SYMBOL_STUB);
  auto checked = check_backend_symbols(DisplayBackend::X11, libraries);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), xkb_text);
}

}  // namespace
}  // namespace window_toolkit
