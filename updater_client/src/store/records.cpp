#include "updater_client/src/store/records.hpp"

#include "updater_client/src/db/key_values.hpp"

namespace updater_client {

namespace {

// Reads the text of `key` with a reader that must consume it whole.
template <class T, class Read>
support::ChainResult<std::optional<T>> read_stored(const Database& db, std::string_view key,
                                                   Read read) {
  auto text = get_value(db.lock(), key);
  if (!text) return support::fail(std::move(text.error()));
  if (!*text) return std::optional<T>();
  auto value = read(**text);
  if (!value) return support::fail(support::ErrorChain::from(std::move(value.error())));
  return std::optional<T>(std::move(*value));
}

}  // namespace

support::ChainResult<std::optional<std::vector<Host>>> get_hosts(const Database& db,
                                                                 const HostIdentifier& host) {
  return read_stored<std::vector<Host>>(db, host_key(host), hosts_from_json);
}

support::ChainResult<void> put_hosts(const Database& db, const HostIdentifier& host,
                                     const std::vector<Host>& hosts) {
  const ConnectionGuard guard = db.lock();
  return put_value(guard, host_key(host), hosts_to_json(hosts));
}

support::ChainResult<void> put_manifest(const Database& db, std::string_view key,
                                        const Manifest& manifest) {
  const ConnectionGuard guard = db.lock();
  return put_value(guard, key, manifest_to_json(manifest));
}

support::ChainResult<std::optional<Manifest>> get_latest_manifest(const Database& db,
                                                                  const HostIdentifier& host) {
  return read_stored<Manifest>(db, latest_manifest_key(host_key(host)), manifest_from_json);
}

}  // namespace updater_client
