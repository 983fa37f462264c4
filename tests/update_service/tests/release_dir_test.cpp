/*
 * Checks the pure helpers behind the local update service without starting a server: which request
 * paths resolve to a file in the release directory, how placeholders are replaced, and how a
 * logged request splits its query and looks up its headers. Each test is driven by a table or a
 * few worked examples.
 */
#include "tests/update_service/release_dir.hpp"

#include <gtest/gtest.h>

#include "tests/update_service/local_update_service.hpp"

namespace tests::update_service {
namespace {

using namespace std::string_view_literals;

// The table pairs each request path with the file it must resolve to, or nullopt where resolution
// must refuse; it accepts the manifest route even behind a prefix, but only a single plain file
// name directly under /packages/.
TEST(ResolveReleasePath, MapsOnlySafePaths) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> file;
  };
  // The sv suffix keeps the embedded NUL in "/packages/a\0b"; a plain literal would end at the NUL
  // and test "/packages/a" instead.
  const Case cases[] = {
      {"/distributions/app/manifests/latest", "manifest.json"},
      {"/base/dir/distributions/app/manifests/latest", "manifest.json"},
      {"/distributions/app/manifests/latest/", std::nullopt},
      {"/distributions/other/manifests/latest", std::nullopt},
      {"/../distributions/app/manifests/latest", std::nullopt},
      {"/packages/full.pkg", "packages/full.pkg"},
      {"/packages/", std::nullopt},
      {"/packages/..", std::nullopt},
      {"/packages/.", std::nullopt},
      {"/packages/../manifest.json", std::nullopt},
      {"/packages/sub/full.pkg", std::nullopt},
      {"/packages//full.pkg", std::nullopt},
      {"/packages/..\\manifest.json", std::nullopt},
      {"/packages/a\0b"sv, std::nullopt},
      {"/base/packages/full.pkg", std::nullopt},
      {"packages/full.pkg", std::nullopt},
      {"/manifest.json", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto entry = resolve_release_path(c.path);
    // ASSERT rather than EXPECT, because when an entry exists but no file was expected,
    // dereferencing c.file below would be undefined.
    ASSERT_EQ(entry.has_value(), c.file.has_value()) << c.path;
    if (entry) {
      EXPECT_EQ(entry->file, std::filesystem::path(*c.file)) << c.path;
    }
  }
  // Only the manifest entry asks for base substitution; package bytes are served unchanged.
  EXPECT_TRUE(resolve_release_path(kManifestPath)->substitute_base);
  EXPECT_FALSE(resolve_release_path("/packages/full.pkg")->substitute_base);
}

// Adjacent occurrences are each replaced, and a near miss such as "{bas}" is left as it is.
TEST(ReplaceAll, ReplacesEveryPlaceholder) {
  EXPECT_EQ(replace_all("{base}a/{base}{base}", "{base}", "http://h/"),
            "http://h/a/http://h/http://h/");
  EXPECT_EQ(replace_all("{bas}", "{base}", "x"), "{bas}");
}

// Order is kept, '+' becomes a space, "%2B" decodes to '+', the empty segment from "&&" is
// dropped, a key without '=' gets an empty value, and malformed escapes like "%zz%4" stay literal.
TEST(LoggedRequest, QueryPairsKeepOrderAndDecode) {
  LoggedRequest request;
  request.query = "install_id=a%2Bb&channel=kestrin&platform=linux+x&&empty=&flag&bad=%zz%4";
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request.query_pairs(), (Pairs{{"install_id", "a+b"},
                                          {"channel", "kestrin"},
                                          {"platform", "linux x"},
                                          {"empty", ""},
                                          {"flag", ""},
                                          {"bad", "%zz%4"}}));
  request.query.clear();
  // An empty query gives no pairs at all, not one empty pair.
  EXPECT_TRUE(request.query_pairs().empty());
}

// Names match regardless of case; an absent header gives nullopt.
TEST(LoggedRequest, HeaderNamesCompareCaseInsensitively) {
  LoggedRequest request;
  request.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-9"}};
  EXPECT_EQ(request.header("accept-encoding"), "identity");
  EXPECT_EQ(request.header("RANGE"), "bytes=0-9");
  EXPECT_EQ(request.header("Accept"), std::nullopt);
}

}  // namespace
}  // namespace tests::update_service
