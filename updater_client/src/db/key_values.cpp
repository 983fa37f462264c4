#include "updater_client/src/db/key_values.hpp"

#include "support/kill_point.hpp"

namespace updater_client {

namespace {

constexpr std::string_view kSelectValue = "SELECT value FROM key_values WHERE key=?1";
constexpr std::string_view kUpsertValue =
    "INSERT INTO key_values (key, value) VALUES(?1, ?2)\n"
    "                   ON CONFLICT(key) DO\n"
    "                   UPDATE SET value=excluded.value";
constexpr std::string_view kDeleteValue = "DELETE FROM key_values WHERE key=?1";

// A statement run for its effect: the count of changed rows is not needed.
support::ChainResult<void> effect(SqliteResult<std::int64_t> result) {
  if (!result) return support::fail(support::ErrorChain::from(std::move(result.error())));
  return {};
}

}  // namespace

std::string latest_manifest_key(std::string_view host_key) {
  return "latest/" + std::string(host_key);
}

std::string known_good_manifest_key(std::string_view host_key) {
  return "known_good/" + std::string(host_key);
}

support::ChainResult<std::optional<std::string>> get_value(const ConnectionGuard& guard,
                                                           std::string_view key) {
  auto text = guard.connection().query_text(kSelectValue, {key});
  if (!text) return support::fail(support::ErrorChain::from(std::move(text.error())));
  return std::move(*text);
}

support::ChainResult<bool> visit_value(const ConnectionGuard& guard, std::string_view key,
                                       const std::function<void(std::string_view)>& visit) {
  auto row = guard.connection().visit_text(kSelectValue, {key}, visit);
  if (!row) return support::fail(support::ErrorChain::from(std::move(row.error())));
  return *row;
}

support::ChainResult<void> put_value(const ConnectionGuard& guard, std::string_view key,
                                     std::string_view value) {
  return effect(guard.connection().execute(kUpsertValue, {key, value}));
}

support::ChainResult<void> delete_value(const ConnectionGuard& guard, std::string_view key) {
  return effect(guard.connection().execute(kDeleteValue, {key}));
}

support::ChainResult<void> delete_latest_manifest(const ConnectionGuard& guard,
                                                  std::string_view host_key) {
  return delete_value(guard, latest_manifest_key(host_key));
}

support::ChainResult<std::optional<std::string>> get_install_id(const ConnectionGuard& guard) {
  return read_value<std::string>(guard, kInstallIdKey,
                                 [](support::json::Deserializer& de) { return de.read_string(); });
}

support::ChainResult<void> vacuum(const ConnectionGuard& guard) {
  UB_KILL_POINT("before_vacuum");
  return effect(guard.connection().execute("VACUUM"));
}

}  // namespace updater_client
