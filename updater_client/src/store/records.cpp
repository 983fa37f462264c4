#include "updater_client/src/store/records.hpp"

#include <mutex>
#include <string>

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

// The host records carry each version's package manifest, megabytes of JSON
// that one run reads many times unchanged: the last text read is kept with its
// records, and the same text is not parsed again.
class HostsCache {
 public:
  support::json::JResult<std::vector<Host>> read(std::string_view text) {
    {
      const std::lock_guard lock(mutex_);
      if (valid_ && text == text_) return hosts_;
    }
    auto hosts = hosts_from_json(text);
    if (!hosts) return hosts;
    const std::lock_guard lock(mutex_);
    text_.assign(text);
    hosts_ = *hosts;
    valid_ = true;
    return hosts;
  }

 private:
  std::mutex mutex_;
  bool valid_ = false;
  std::string text_;
  std::vector<Host> hosts_;
};

HostsCache& hosts_cache() {
  static HostsCache cache;
  return cache;
}

}  // namespace

support::ChainResult<std::optional<std::vector<Host>>> get_hosts(const Database& db,
                                                                 const HostIdentifier& host) {
  return read_stored<std::vector<Host>>(
      db, host_key(host), [](std::string_view text) { return hosts_cache().read(text); });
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
