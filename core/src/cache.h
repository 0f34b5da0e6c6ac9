// The engine's positive answer cache. Whole NOERROR replies are kept per question; a fresh hit
// is a copy whose TTLs are counted down to the remaining lifetime, an expired entry serves as a
// stale last resort for one more day (TTL 30) unless it was learned behind a captive portal,
// and portal-epoch entries are dropped when the portal is left. Both the number of entries and
// the bytes they hold (replies and names) are bounded; the entry that expires first makes room.
// Holds no clock: every call gets `now` in boot-clock ms. Not thread-safe: the engine's lock
// serialises use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyed_hash.h"
#include "norvale/types.h"

namespace norvale::cache {

inline constexpr uint64_t kMaxLifetimeMs = 86'400'000;  // TTL ceiling: one day
inline constexpr uint64_t kMinLifetimeMs = 1'000;       // a TTL of 0 still lives one second
inline constexpr uint64_t kStaleWindowMs = 86'400'000;  // stale serving after expiry
inline constexpr uint32_t kStaleTtl = 30;
// Bytes of replies and names held at most: without it, 10,000 large answers (a client asking
// many names of one domain with big records) would hold some 650 MB.
inline constexpr size_t kDefaultByteBudget = 32u * 1024 * 1024;

// The question key: name as dns::parse_question gives it (lower case, no final dot).
struct CacheKey {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool dnssec_ok = false;
  bool operator==(const CacheKey&) const = default;
};

void hash_append(keyed_hash::Sip13& h, const CacheKey& key);

using CacheKeyHash = keyed_hash::KeyedHash<CacheKey>;

struct Entry {
  std::optional<uint64_t> portal_epoch;
  Bytes bytes;  // the reply as received
  uint64_t inserted_at = 0;
  uint64_t expires_at = 0;
};

class DnsCache {
 public:
  explicit DnsCache(size_t capacity, size_t byte_budget = kDefaultByteBudget);

  // Keeps NOERROR replies that carry a TTL; anything else leaves the cache unchanged. A new key
  // in a full cache, or a reply that would take the held bytes over the budget, evicts the
  // entries that expire first until it fits. True when the reply was stored.
  bool insert(CacheKey key, Bytes reply, uint64_t now,
              std::optional<uint64_t> portal_epoch = std::nullopt);
  // A copy with every TTL set to the remaining whole seconds (at least 1) while now < expiry.
  // With client_txid, the copy carries that DNS id.
  std::optional<Bytes> get_fresh(const CacheKey& key, uint64_t now,
                                 std::optional<uint16_t> client_txid = std::nullopt) const;
  // A copy with TTL 30 during the day after expiry; never for portal-epoch entries.
  std::optional<Bytes> get_stale(const CacheKey& key, uint64_t now) const;
  std::optional<uint64_t> age_ms(const CacheKey& key, uint64_t now) const;
  // Names of A/AAAA entries of that epoch whose answers are all private addresses, at most
  // `limit`, without repeats.
  std::vector<std::string> portal_epoch_private_names(uint64_t epoch, size_t limit) const;
  // Removes entries whose portal epoch is <= epoch; returns how many went.
  size_t flush_portal_epochs_up_to(uint64_t epoch);

  size_t size() const { return map_.size(); }
  size_t capacity() const { return capacity_; }
  // Bytes of replies and names held now, and the most that may be held.
  size_t stored_bytes() const { return bytes_; }
  size_t byte_budget() const { return byte_budget_; }
  const Entry* find(const CacheKey& key) const;

 private:
  // Entries ordered by expiry, so eviction takes the first instead of scanning the map. Equal
  // expiries keep insertion order. The key pointers point into map_'s nodes, which never move.
  using ExpiryIndex = std::multimap<uint64_t, const CacheKey*>;
  struct Slot {
    Entry entry;
    ExpiryIndex::iterator by_expiry;
  };

  // Takes the entry that expires first out of the map and the index.
  void evict_first();
  void erase(std::unordered_map<CacheKey, Slot, CacheKeyHash>::iterator it);

  size_t capacity_;
  size_t byte_budget_;
  size_t bytes_ = 0;  // what the held replies and names take
  std::unordered_map<CacheKey, Slot, CacheKeyHash> map_;
  ExpiryIndex expiry_;
};

}  // namespace norvale::cache
