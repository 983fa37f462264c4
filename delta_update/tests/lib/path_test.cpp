/*
 * Tests the path helpers: `path_components` splits on '/', dropping empty parts and any "." after
 * the first component, but keeps a leading "." or a root "/". `same_path` compares two paths by
 * those components. `path_parts` keeps only the parts that name something.
 * `path_after_first_component` returns the text after the first component, trimmed at both ends.
 */
#include "delta_update/src/lib/path.hpp"

#include <gtest/gtest.h>

namespace delta_update {
namespace {

// A doubled leading slash still gives one "/" component, and "./" repeated at the start collapses
// to a single ".".
TEST(PathComponents, ComparedComponentByComponent) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_components("a/b"), (V{"a", "b"}));
  EXPECT_EQ(path_components("a//b/"), (V{"a", "b"}));
  EXPECT_EQ(path_components("a/./b/."), (V{"a", "b"}));
  EXPECT_EQ(path_components("./a"), (V{".", "a"}));
  EXPECT_EQ(path_components("././a"), (V{".", "a"}));
  EXPECT_EQ(path_components("/./a"), (V{"/", "a"}));
  EXPECT_EQ(path_components("a/../b"), (V{"a", "..", "b"}));
  EXPECT_EQ(path_components(""), V{});
  EXPECT_EQ(path_components("files/"), V{"files"});
  EXPECT_EQ(path_components("."), V{"."});
  EXPECT_EQ(path_components(".//a/."), (V{".", "a"}));
  EXPECT_EQ(path_components(".a/b"), (V{".a", "b"}));
  EXPECT_EQ(path_components("//a"), (V{"/", "a"}));
  EXPECT_EQ(path_components("/"), V{"/"});

  // A trailing slash changes no component, but a leading "./" or "/" is a component of its own, so
  // those paths differ.
  EXPECT_TRUE(same_path("delta_manifest.json/", "delta_manifest.json"));
  EXPECT_FALSE(same_path("./delta_manifest.json", "delta_manifest.json"));
  EXPECT_FALSE(same_path("/delta_manifest.json", "delta_manifest.json"));
}

// Unlike `path_components`, the root and "." are dropped even at the start, while ".." is kept.
TEST(PathParts, OnlyWhatNamesSomething) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_parts("/a/./b//"), (V{"a", "b"}));
  EXPECT_EQ(path_parts("./a/.."), (V{"a", ".."}));
  EXPECT_EQ(path_parts("/"), V{});
  EXPECT_EQ(path_parts("."), V{});
  EXPECT_EQ(path_parts(""), V{});
}

// Only separators and "." parts directly after the first component, and at the end, are removed.
// "//" and "." inside the rest stay as written, so "files/./d//a/./" gives "d//a".
TEST(PathAfterFirstComponent, KeepsTheInteriorAsItStands) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"files/a", "a"},
      {"files/d//a", "d//a"},
      {"files/d/./a", "d/./a"},
      {"files//a", "a"},
      {"files/./a", "a"},
      {"files/d/a/", "d/a"},
      {"files/d/a/.", "d/a"},
      {"files/./d//a/./", "d//a"},
      {"files", ""},
      {"files/", ""},
      {"files/./", ""},
      {"files/../a", "../a"},
      {"files/d/../a", "d/../a"},
  };
  for (const auto& [path, rest] : cases) {
    EXPECT_EQ(path_after_first_component(path), rest) << path;
  }
}

}  // namespace
}  // namespace delta_update
