/*
 * Checks three request dispatch helpers. The first turns missing update options into defaults, the
 * second gives each request its database label, and the third turns an error chain into an Error
 * response. error_of pulls the UpdaterError out of a response and ends the process when the
 * response is anything else, which lets the error tests read it directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/dispatch.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/lib/responder.hpp"

namespace updater_client {
namespace {

TEST(Dispatch, ARequestWithoutOptionsRunsWithTheDefaults) {
  const UpdateOptions defaults = options_or_defaults(std::nullopt);
  EXPECT_EQ(defaults.manifest_timeout_ms, std::nullopt);
  EXPECT_TRUE(defaults.force_modules.empty());
  EXPECT_FALSE(defaults.force_host);
  EXPECT_FALSE(defaults.force_all_modules);
  EXPECT_FALSE(defaults.skip_optional_update);
  EXPECT_FALSE(defaults.stream_install_progress);
  // An absent value and an explicit default value are the same request.
  EXPECT_EQ(defaults, options_or_defaults(UpdateOptions{}));

  // Given options pass through untouched, including a zero timeout, which is not replaced by the
  // default.
  UpdateOptions given;
  given.force_modules["m"] = true;
  given.manifest_timeout_ms = 0;
  EXPECT_EQ(options_or_defaults(given), given);
}

// The InstallModule label embeds the module name verbatim in parentheses, spaces and parentheses
// included; Ping gets no label.
TEST(Dispatch, EveryOperationButPingHasItsDatabaseLabel) {
  const struct {
    UpdaterRequest request;
    std::optional<std::string> label;
  } cases[] = {
      {{UpdaterRequest::QueryUpdatePlan{}}, "query_update_plan"},
      {{UpdaterRequest::QueryCurrentVersion{}}, "query_current_version"},
      {{UpdaterRequest::UpdateToLatest{}}, "update_to_latest"},
      {{UpdaterRequest::InstallModule{"spell (en)", std::nullopt}}, "install_module(spell (en))"},
      {{UpdaterRequest::Repair{}}, "repair"},
      {{UpdaterRequest::CollectGarbage{}}, "collect_garbage"},
      {{UpdaterRequest::SetManifests{}}, "set_manifests"},
      {{UpdaterRequest::Ping{}}, std::nullopt},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(database_label(each.request), each.label) << debug_string(each.request);
  }
}

const UpdaterError& error_of(const UpdaterResponse& response) {
  const auto* error = response.get_if<UpdaterResponse::Error>();
  if (error == nullptr) std::abort();
  return error->error;
}

// The current-version query wraps a NoCurrentVersion; an update would hand
// it over as itself.
TEST(ErrorAnswers, WrappingKeepsTheChainAndExtractionTakesTheUpdaterError) {
  const auto chain = [] {
    return support::ErrorChain::from(UpdaterError::no_current_version()).context("while asking");
  };
  // Wrap keeps the whole chain inside Other. Its display is the outermost context, and the
  // UpdaterError can still be found within it.
  const UpdaterResponse wrapped = error_response(chain(), ErrorAnswer::Wrap);
  const auto* other = error_of(wrapped).get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->error.display(), "while asking");
  EXPECT_NE(other->error.find<UpdaterError>(), nullptr);

  // Extract answers with the UpdaterError itself and drops the added context.
  const UpdaterResponse extracted = error_response(chain(), ErrorAnswer::Extract);
  EXPECT_TRUE(error_of(extracted).is<UpdaterError::NoCurrentVersion>());
  EXPECT_EQ(debug_string(extracted), "Error(NoCurrentVersion)");
}

TEST(ErrorAnswers, AChainWithoutUpdaterErrorIsOtherEitherWay) {
  for (const ErrorAnswer how : {ErrorAnswer::Wrap, ErrorAnswer::Extract}) {
    const UpdaterResponse answer = error_response(support::ErrorChain::msg("disk on fire"), how);
    const auto* other = error_of(answer).get_if<UpdaterError::Other>();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->error.display(), "disk on fire");
  }
}

}  // namespace
}  // namespace updater_client
