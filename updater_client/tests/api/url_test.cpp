/*
 * Tests Url parsing, joining, form encoding of query pairs and masking of credentials, comparing
 * exact error messages and output text. The refused texts show the three ways parsing fails: no
 * scheme, a bad path and malformed input. The masking cases run on free text as well as on parsed
 * URLs and on the error left by a failed parse.
 */
#include "updater_client/src/api/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace updater_client::api {
namespace {

TEST(Url, TextsThatAreNotAbsoluteUrlsAreRefused) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The last case gives an explicit length of 14, so the NUL byte and the trailing x stay in the
  // view; a view built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"packages/full.pkg", "URL has no scheme"},
      {"127.0.0.1:8080/packages/full.pkg", "URL has no scheme"},
      {"", "URL has no scheme"},
      {"http://host/a b", "Bad path"},
      {std::string_view("http://host/\0x", 14), "Malformed input to a URL function"},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message, c.message) << c.text;
  }
}

TEST(Url, RepositoryUrlNeedsAHost) {
  auto file = parse_repository_url("file:///srv/updates/");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "No host part in the URL");
  EXPECT_EQ(file.error().url, "file:///srv/updates/");

  auto service = parse_repository_url("https://updates.example/quillar/");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->host(), "updates.example");
  EXPECT_EQ(service->scheme(), "https");
}

TEST(Url, JoinDropsTheBaseQueryAndFragment) {
  // The base path ends in "dir/", so a relative reference is appended after it, and the base's
  // query and fragment are not carried into the result.
  auto base = Url::parse("https://h/base/dir/?token=1#part/x");
  ASSERT_TRUE(base);
  auto joined = base->join("distributions/app/manifests/latest");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text(), "https://h/base/dir/distributions/app/manifests/latest");
  auto absolute = base->join("http://other/p");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->text(), "http://other/p");
}

TEST(Url, QueryPairsAreFormEncoded) {
  auto url = Url::parse("http://h/p");
  ASSERT_TRUE(url);
  // The expected text shows the form encoding: a space becomes '+', and '(', '=', '&', '+', '/'
  // and ')' become %28, %3d, %26, %2b, %2f and %29, with lower-case hex.
  ASSERT_TRUE(url->append_query_pair("platform_version", "Debian 12 (a=b&c+d/e)"));
  ASSERT_TRUE(url->append_query_pair("client_version", "0"));
  EXPECT_EQ(url->text(),
            "http://h/p?platform_version=Debian+12+%28a%3db%26c%2bd%2fe%29&client_version=0");
}

TEST(Url, CredentialsAreMasked) {
  struct Case {
    std::string_view text;
    std::string_view masked;
  };
  // The whole user information, user name included, becomes "***". An '@' after the host stays as
  // it is, and each URL inside a longer text is masked on its own.
  const Case cases[] = {
      {"https://user:secret@h:8443/p?q=1", "https://***@h:8443/p?q=1"},
      {"https://token@h/p", "https://***@h/p"},
      {"https://h/p@q", "https://h/p@q"},
      {"failed for http://u:p@a/x and ftp://v@b", "failed for http://***@a/x and ftp://***@b"},
      {"no url here", "no url here"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.masked) << c.text;

  auto url = Url::parse("http://user:pa%40ss@h/p");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->masked(), "http://***@h/p");
  // A text that does not parse may hold anything in its password.
  auto bad = Url::parse("http://user:pa/ss@h:port/p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().url, "http://***@h:port/p");
}

}  // namespace
}  // namespace updater_client::api
