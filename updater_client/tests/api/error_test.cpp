#include "updater_client/src/api/error.hpp"

#include <gtest/gtest.h>

#include "support/error_chain.hpp"
#include "updater_client/src/error.hpp"

namespace updater_client::api {
namespace {

TEST(ApiError, DiagnosticFormIsTheDisplayText) {
  const HttpError status{HttpError::Kind::Status, 404, "http://***@h/x",
                         "HTTP status client error (404)", std::nullopt};
  const HttpError connect{HttpError::Kind::Connect, std::nullopt, "http://h/", "refused", 7};
  struct Case {
    ApiError error;
    std::string_view text;
  };
  const Case cases[] = {
      {ApiError::MissingContentLength{}, "MissingContentLength"},
      {ApiError::Timeout{}, "Timeout"},
      {UrlParseError{27, "URL has no scheme", "a\"b"},
       R"(UrlParse(UrlParseError { message: "URL has no scheme", url: "a\"b" }))"},
      {status, R"x(Http(HttpError { kind: Status(404), url: "http://***@h/x", )x"
               R"x(message: "HTTP status client error (404)" }))x"},
      {connect, R"(Http(HttpError { kind: Connect, url: "http://h/", message: "refused" }))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.debug(), c.text);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(ApiError, TravelsInTheChainAsItself) {
  support::ErrorChain chain = support::ErrorChain::from(ApiError(ApiError::Timeout{}));
  ASSERT_NE(chain.get<ApiError>(), nullptr);
  EXPECT_TRUE(chain.get<ApiError>()->is<ApiError::Timeout>());
  EXPECT_EQ(chain.display(), "Timeout");
  UpdaterError answer = updater_error_from_chain(chain);
  EXPECT_TRUE(answer.is<UpdaterError::Other>());
  EXPECT_EQ(answer.display().rfind("Other(Timeout", 0), 0u) << answer.display();
}

}  // namespace
}  // namespace updater_client::api
