/*
 * Tests the SetManifests request of the updater engine against a root whose database already
 * records an Installed 1.0.9 host and its latest manifest. Pinned and Running manifests are held
 * by the engine and shown by QueryCurrentVersion until they are set to null again. KnownGood is
 * written to the database under its own key and is not shown as pinned or running. Each request
 * goes through ask, which numbers it and waits for its final answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/set_manifests.hpp"
#include "updater_client/src/lib/updater.hpp"
#include "updater_client/src/store/records.hpp"
#include "updater_client/tests/db_test_support.hpp"
#include "updater_client/tests/engine_test_support.hpp"

namespace updater_client {
namespace {

using testing::AnswerLog;
using testing::final_answer;
using testing::make_manifest;
using testing::open_unheld;

constexpr HostVersionTriple k109{1, 0, 9};
constexpr HostVersionTriple k110{1, 1, 0};

// An engine over an install root whose last update (1.0.9) is installed, so
// the current-version query shows the in-memory slots.
class SetManifests : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The database is opened and closed inside this block, so the engine started below finds it
      // free.
      auto database = open_unheld(root_.database());
      ASSERT_TRUE(database) << database.error().debug();
      Host host;
      host.host_version = {settings_->host, k109};
      host.install_state = InstallState::Installed;
      ASSERT_TRUE(put_hosts(*database, settings_->host, {host}));
      ASSERT_TRUE(put_manifest(*database, latest_manifest_key(host_key(settings_->host)),
                               make_manifest(k109)));
    }
    engine_.emplace(start_updater(settings_, log_.callback()));
  }

  UpdaterResponse ask(UpdaterRequest request) {
    // Ids start at 1 and rise with each request, so each final_answer waits on its own request.
    const request_id id = ++last_id_;
    send_request(*engine_, std::move(request), id);
    return final_answer(log_, id);
  }

  UpdaterResponse set(std::optional<Manifest> manifest, ManifestKind kind) {
    return ask({UpdaterRequest::SetManifests{std::move(manifest), kind}});
  }

  HostCurrentVersions current() {
    const UpdaterResponse answer = ask({UpdaterRequest::QueryCurrentVersion{}});
    const auto* info = answer.get_if<UpdaterResponse::VersionInfo>();
    // Any answer other than VersionInfo records a failure and yields default versions, so the
    // remaining checks fail instead of crashing.
    if (info == nullptr) {
      ADD_FAILURE() << debug_string(answer);
      return {};
    }
    return info->versions;
  }

  std::optional<std::string> stored(std::string_view key) {
    auto database = open_unheld(root_.database());
    EXPECT_TRUE(database) << database.error().debug();
    if (!database) return std::nullopt;
    auto text = get_value(database->lock(), key);
    EXPECT_TRUE(text) << text.error().debug();
    // A missing key and a read error both come back as nullopt; the error is also recorded as a
    // failure.
    return text ? *text : std::nullopt;
  }

  testing::ScratchDir root_;
  SharedSettings settings_ = testing::make_settings(root_.path());
  AnswerLog log_;
  std::optional<UpdaterHandle> engine_;
  request_id last_id_ = 0;
};

TEST_F(SetManifests, PinnedIsShownUntilEmptiedAgain) {
  EXPECT_TRUE(set(make_manifest(k110), ManifestKind::Pinned).is<UpdaterResponse::Ok>());
  HostCurrentVersions versions = current();
  EXPECT_EQ(versions.pinned_update, make_manifest(k110));
  // Pinning leaves the running slot empty, because the two slots are independent.
  EXPECT_EQ(versions.running_update, std::nullopt);

  EXPECT_TRUE(set(std::nullopt, ManifestKind::Pinned).is<UpdaterResponse::Ok>());
  EXPECT_EQ(current().pinned_update, std::nullopt);
}

TEST_F(SetManifests, RunningIsShownUntilEmptiedAgain) {
  EXPECT_TRUE(set(make_manifest(k110), ManifestKind::Running).is<UpdaterResponse::Ok>());
  HostCurrentVersions versions = current();
  EXPECT_EQ(versions.running_update, make_manifest(k110));
  EXPECT_EQ(versions.pinned_update, std::nullopt);

  EXPECT_TRUE(set(std::nullopt, ManifestKind::Running).is<UpdaterResponse::Ok>());
  EXPECT_EQ(current().running_update, std::nullopt);
}

TEST_F(SetManifests, KnownGoodIsStoredUnderItsKeyOnly) {
  const std::string key = known_good_manifest_key(host_key(settings_->host));
  EXPECT_TRUE(set(make_manifest(k110), ManifestKind::KnownGood).is<UpdaterResponse::Ok>());
  // The stored text is the manifest's JSON form, compared byte for byte.
  EXPECT_EQ(stored(key), manifest_to_json(make_manifest(k110)));
  HostCurrentVersions versions = current();
  EXPECT_EQ(versions.running_update, std::nullopt);
  EXPECT_EQ(versions.pinned_update, std::nullopt);
  // The last successful update still comes from the latest-manifest key written in SetUp, not from
  // the known-good one.
  EXPECT_EQ(versions.last_successful_update, make_manifest(k109));
}

TEST_F(SetManifests, NullKnownGoodIsRefusedAfterOpeningTheDatabase) {
  // A fresh root: the refusal still opened (and so created) the database.
  testing::ScratchDir fresh;
  AnswerLog log;
  {
    UpdaterHandle engine = start_updater(testing::make_settings(fresh.path()), log.callback());
    // A null KnownGood manifest is refused, unlike a null Pinned or Running one, which clears its
    // slot.
    send_request(engine, {UpdaterRequest::SetManifests{std::nullopt, ManifestKind::KnownGood}}, 1);
    const UpdaterResponse answer = final_answer(log, 1);
    const auto* error = answer.get_if<UpdaterResponse::Error>();
    ASSERT_NE(error, nullptr) << debug_string(answer);
    const auto* other = error->error.get_if<UpdaterError::Other>();
    ASSERT_NE(other, nullptr) << error->error.debug();
    EXPECT_EQ(other->error.display(), "Can't set a null known-good manifest.");

    // Released before the answer, and opened: the install id exists.
    auto database = open_unheld(fresh.database());
    ASSERT_TRUE(database) << database.error().debug();
    auto id = get_install_id(database->lock());
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->has_value());
  }
}

}  // namespace
}  // namespace updater_client
