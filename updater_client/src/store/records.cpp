#include "updater_client/src/store/records.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "support/sha256.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/store/canonical_hosts.hpp"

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
// that one run reads many times unchanged. The records last read or written
// under a key are kept with the SHA-256 of their stored text: a text read
// again is hashed where SQLite holds it and parsed only when it differs. On
// an exclusive connection that has run no statement since, nothing can have
// changed the row, and it is not read again at all.
class HostsCache {
 public:
  struct Stamp {
    std::uint64_t connection = 0;  // 0: not known to be current on any connection
    std::uint64_t statements = 0;
  };

  // The records of `key` when the connection cannot have changed them since
  // they were last seen on it.
  std::optional<std::vector<Host>> current(const std::string& key, Stamp stamp) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = find(key);
    if (entry == nullptr || stamp.connection == 0 || entry->stamp.connection != stamp.connection ||
        entry->stamp.statements != stamp.statements)
      return std::nullopt;
    return entry->hosts;
  }

  // What is known of the stored text when the connection cannot have
  // changed it since.
  struct Stored {
    support::Sha256::Digest digest;
    // The text is the one the writer gives for `hosts`.
    bool canonical = false;
    std::vector<Host> hosts;
  };
  std::optional<Stored> stored(const std::string& key, Stamp stamp) {
    const std::lock_guard lock(mutex_);
    const Entry* entry = find(key);
    if (entry == nullptr || stamp.connection == 0 || entry->stamp.connection != stamp.connection ||
        entry->stamp.statements != stamp.statements)
      return std::nullopt;
    return Stored{entry->digest, entry->canonical, entry->hosts};
  }

  void mark_canonical(const std::string& key, const support::Sha256::Digest& digest) {
    const std::lock_guard lock(mutex_);
    if (Entry* entry = find(key); entry != nullptr && entry->digest == digest) {
      entry->canonical = true;
    }
  }

  // The records of a stored text, parsed unless they are the ones kept.
  support::json::JResult<std::vector<Host>> read(const std::string& key, std::string_view text,
                                                 Stamp stamp) {
    const auto digest = support::sha256_digest(text.data(), text.size());
    {
      const std::lock_guard lock(mutex_);
      if (Entry* entry = find(key); entry != nullptr && entry->digest == digest) {
        entry->stamp = stamp;
        return entry->hosts;
      }
    }
    // Text in the writer's own form is read the fast way, and is then known
    // to be the text put_hosts would write for these records.
    if (auto canonical = read_canonical_hosts(text)) {
      keep(key, digest, true, *canonical, stamp);
      return std::move(*canonical);
    }
    auto hosts = hosts_from_json(text);
    if (hosts) keep(key, digest, false, *hosts, stamp);
    return hosts;
  }

  void keep(const std::string& key, const support::Sha256::Digest& digest, bool canonical,
            const std::vector<Host>& hosts, Stamp stamp) {
    const std::lock_guard lock(mutex_);
    Entry* entry = find(key);
    if (entry == nullptr) entry = &entries_.emplace_back();
    entry->key = key;
    entry->digest = digest;
    entry->canonical = canonical;
    entry->hosts = hosts;
    entry->stamp = stamp;
  }

 private:
  struct Entry {
    std::string key;
    support::Sha256::Digest digest{};
    bool canonical = false;
    std::vector<Host> hosts;
    Stamp stamp;
  };

  Entry* find(const std::string& key) {
    for (auto& entry : entries_) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;  // one per host key: a host line and its x86 twin at most
};

HostsCache& hosts_cache() {
  // Never destroyed: freeing the records at exit would only cost time.
  static HostsCache* const cache = new HostsCache;
  return *cache;
}

// The digest of the host state's text, written in pieces rather than whole.
support::Sha256::Digest digest_of(const std::vector<Host>& hosts) {
  support::Sha256 hasher;
  std::string piece;
  support::json::Writer out(piece);
  out.spill_over(std::size_t{1} << 16, [&](std::string_view text) { hasher.update(text); });
  write_json(out, hosts);
  hasher.update(piece);
  return hasher.finish();
}

// Only an exclusive connection keeps every other writer out while it is open.
HostsCache::Stamp stamp_of(const Database& db, const ConnectionGuard& guard) {
  if (!db.exclusive()) return {};
  return {guard.connection().serial(), guard.connection().statements_run()};
}

}  // namespace

support::ChainResult<std::optional<std::vector<Host>>> get_hosts(const Database& db,
                                                                 const HostIdentifier& host) {
  const std::string key = host_key(host);
  const ConnectionGuard guard = db.lock();
  const HostsCache::Stamp stamp = stamp_of(db, guard);
  if (auto kept = hosts_cache().current(key, stamp)) {
    return std::optional<std::vector<Host>>(std::move(*kept));
  }
  std::optional<support::json::JResult<std::vector<Host>>> read;
  auto row = visit_value(
      guard, key, [&](std::string_view text) { read = hosts_cache().read(key, text, stamp); });
  if (!row) return support::fail(std::move(row.error()));
  if (!*row) return std::optional<std::vector<Host>>();
  if (!*read) return support::fail(support::ErrorChain::from(std::move(read->error())));
  return std::optional<std::vector<Host>>(std::move(**read));
}

support::ChainResult<void> put_hosts(const Database& db, const HostIdentifier& host,
                                     const std::vector<Host>& hosts) {
  const std::string key = host_key(host);
  const ConnectionGuard guard = db.lock();
  // The text already stored is left as it is when it is the one that would
  // be written.
  const auto stored = hosts_cache().stored(key, stamp_of(db, guard));
  if (stored && stored->hosts == hosts) {
    if (stored->canonical) return {};
    if (digest_of(hosts) == stored->digest) {
      hosts_cache().mark_canonical(key, stored->digest);
      return {};
    }
  }
  std::string text = hosts_to_json(hosts);
  const auto digest = support::sha256_digest(text.data(), text.size());
  if (stored && stored->digest == digest) return {};
  if (auto put = put_value(guard, key, text); !put) return put;
  hosts_cache().keep(key, digest, true, hosts, stamp_of(db, guard));
  return {};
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
