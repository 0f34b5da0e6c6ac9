#include "cache.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "clock.h"
#include "dns.h"
#include "fatal.h"
#include "netaddr.h"

namespace norvale::cache {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A copy of the stored reply with every TTL set to `ttl`; a reply that cannot be walked is
// returned as stored.
Bytes copy_with_ttl(const Bytes& stored, uint32_t ttl) {
  Bytes copy = stored;
  if (!dns::rewrite_ttls(copy, ttl)) copy = stored;
  return copy;
}

}  // namespace

void hash_append(keyed_hash::Sip13& h, const CacheKey& key) {
  h.write(std::string_view(key.name));
  // Fixed-width tail, so no name can run into the fields after it.
  const uint8_t tail[5] = {static_cast<uint8_t>(key.qtype >> 8), static_cast<uint8_t>(key.qtype),
                           static_cast<uint8_t>(key.qclass >> 8), static_cast<uint8_t>(key.qclass),
                           static_cast<uint8_t>(key.dnssec_ok ? 1 : 0)};
  h.write(std::span<const uint8_t>(tail, sizeof tail));
}

DnsCache::DnsCache(size_t capacity, size_t byte_budget) : capacity_(capacity), byte_budget_(byte_budget) {}

namespace {

size_t cost_of(const CacheKey& key, const Entry& entry) { return key.name.size() + entry.bytes.size(); }

}  // namespace

void DnsCache::erase(std::unordered_map<CacheKey, Slot, CacheKeyHash>::iterator it) {
  bytes_ -= cost_of(it->first, it->second.entry);
  expiry_.erase(it->second.by_expiry);
  map_.erase(it);
}

void DnsCache::evict_first() {
  auto victim = expiry_.begin();
  auto gone = map_.find(*victim->second);
  if (gone == map_.end()) fatal("cache expiry index out of step");
  erase(gone);
}

bool DnsCache::insert(CacheKey key, Bytes reply, uint64_t now, std::optional<uint64_t> portal_epoch) {
  if (reply.size() <= 3 || (reply[3] & 0x0f) != 0) return false;  // NOERROR only
  std::optional<uint32_t> ttl = dns::min_effective_ttl(reply);
  if (!ttl) return false;
  if (capacity_ == 0) return false;  // nothing may be held, so there is nothing to keep it in
  const size_t cost = key.name.size() + reply.size();
  if (cost > byte_budget_) return false;
  uint64_t lifetime = *ttl == 0 ? kMinLifetimeMs : std::min<uint64_t>(*ttl * 1000ull, kMaxLifetimeMs);
  uint64_t expires_at = saturating_add(now, lifetime);
  // The budget counts what is stored: a reply received into a larger buffer gives back the rest.
  if (reply.capacity() > reply.size()) reply.shrink_to_fit();

  // A held key is replaced: its old reply no longer counts, and it is no candidate for eviction.
  if (auto held = map_.find(key); held != map_.end()) erase(held);
  // Soonest expiry goes first, so long-expired entries leave before live ones.
  while (!expiry_.empty() && (map_.size() >= capacity_ || byte_budget_ - bytes_ < cost)) evict_first();
  auto it = map_.try_emplace(std::move(key)).first;
  Slot& slot = it->second;
  slot.entry = Entry{portal_epoch, std::move(reply), now, expires_at};
  try {
    slot.by_expiry = expiry_.emplace(expires_at, &it->first);
  } catch (...) {
    map_.erase(it);  // keep the index and the map in step
    throw;
  }
  bytes_ += cost;
  return true;
}

std::optional<Bytes> DnsCache::get_fresh(const CacheKey& key, uint64_t now,
                                         std::optional<uint16_t> client_txid) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  const Entry& e = it->second.entry;
  if (now >= e.expires_at) return std::nullopt;
  uint64_t remaining_s = (e.expires_at - now) / 1000;  // at most one day, fits 32 bits
  Bytes copy = copy_with_ttl(e.bytes, static_cast<uint32_t>(std::max<uint64_t>(remaining_s, 1)));
  if (client_txid && copy.size() >= 2) dns::set_txid(copy, *client_txid);
  return copy;
}

std::optional<Bytes> DnsCache::get_stale(const CacheKey& key, uint64_t now) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  const Entry& e = it->second.entry;
  if (e.portal_epoch) return std::nullopt;  // portal answers are worthless once the portal is gone
  if (now < e.expires_at || now >= saturating_add(e.expires_at, kStaleWindowMs)) return std::nullopt;
  return copy_with_ttl(e.bytes, kStaleTtl);
}

std::optional<uint64_t> DnsCache::age_ms(const CacheKey& key, uint64_t now) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return clock::elapsed(now, it->second.entry.inserted_at);
}

std::vector<std::string> DnsCache::portal_epoch_private_names(uint64_t epoch, size_t limit) const {
  std::vector<std::string> names;
  if (limit == 0) return names;
  for (const auto& [key, slot] : map_) {
    const Entry& e = slot.entry;
    if (e.portal_epoch != epoch || (key.qtype != 1 && key.qtype != 28)) continue;
    std::vector<netaddr::IpAddr> addrs = dns::answer_addresses(e.bytes);
    if (addrs.empty() || !std::all_of(addrs.begin(), addrs.end(), netaddr::is_private_literal)) continue;
    if (std::find(names.begin(), names.end(), key.name) != names.end()) continue;
    names.push_back(key.name);
    if (names.size() >= limit) break;
  }
  return names;
}

size_t DnsCache::flush_portal_epochs_up_to(uint64_t epoch) {
  size_t removed = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    const auto& pe = it->second.entry.portal_epoch;
    if (pe && *pe <= epoch) {
      bytes_ -= cost_of(it->first, it->second.entry);
      expiry_.erase(it->second.by_expiry);
      it = map_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

const Entry* DnsCache::find(const CacheKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.entry;
}

}  // namespace norvale::cache
