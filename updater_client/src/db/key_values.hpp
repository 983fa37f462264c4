#pragma once

// The key-value accessors of the state database. Each takes a guard of the
// connection's mutex: `put_value(database.lock(), key, value)` locks for one
// statement, and a writer that keeps one guard runs several statements under
// it. Keys and values are bound to fixed statement texts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "updater_client/src/db/database.hpp"

namespace updater_client {

inline constexpr std::string_view kInstallIdKey = "install_id";

// "latest/" and "known_good/" followed by a host line's key (host_key).
std::string latest_manifest_key(std::string_view host_key);
std::string known_good_manifest_key(std::string_view host_key);

// The stored JSON text of `key`, absent when the key has no row.
support::ChainResult<std::optional<std::string>> get_value(const ConnectionGuard& guard,
                                                           std::string_view key);

// Calls `visit` with the stored JSON text of `key` in the database's own
// buffer, valid only during the call; false when the key has no row.
support::ChainResult<bool> visit_value(const ConnectionGuard& guard, std::string_view key,
                                       const std::function<void(std::string_view)>& visit);

// The value of `key` read by `read`, which must consume the whole text (only
// JSON white space may follow); absent when the key has no row.
template <class T>
support::ChainResult<std::optional<T>> read_value(
    const ConnectionGuard& guard, std::string_view key,
    const std::function<support::json::JResult<T>(support::json::Deserializer&)>& read) {
  auto text = get_value(guard, key);
  if (!text) return support::fail(std::move(text.error()));
  if (!*text) return std::optional<T>();
  auto value = support::json::from_text<T>(**text, read);
  if (!value) return support::fail(support::ErrorChain::from(std::move(value.error())));
  return std::optional<T>(std::move(*value));
}

// Inserts the value of `key` or replaces it.
support::ChainResult<void> put_value(const ConnectionGuard& guard, std::string_view key,
                                     std::string_view value);
// Removes `key`; a key without a row is no error.
support::ChainResult<void> delete_value(const ConnectionGuard& guard, std::string_view key);
// Removes the manifest last applied to the host line of `host_key`.
support::ChainResult<void> delete_latest_manifest(const ConnectionGuard& guard,
                                                  std::string_view host_key);

// The install id, absent when none is stored.
support::ChainResult<std::optional<std::string>> get_install_id(const ConnectionGuard& guard);

support::ChainResult<void> vacuum(const ConnectionGuard& guard);

}  // namespace updater_client
