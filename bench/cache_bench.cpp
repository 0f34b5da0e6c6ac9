// Cache speed: a fresh hit (hash probe, copy, TTL rewrite, client id) and an insert of a new key
// into a full 10,000-entry cache (which evicts the entry that expires first).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cache.h"
#include "support/dns_table.h"

namespace {

using norvale::Bytes;
using norvale::cache::CacheKey;
using norvale::cache::DnsCache;

constexpr size_t kCapacity = 10'000;

// A typical reply: one A question with two A answers and an OPT record.
Bytes a_reply(const std::string& name, uint32_t ttl) {
  Bytes b = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1};
  const Bytes qname = norvale::testing::wire_name(name);
  b.insert(b.end(), qname.begin(), qname.end());
  b.insert(b.end(), {0, 1, 0, 1});
  for (uint8_t last : {34, 35}) {
    b.insert(b.end(), {0xc0, 0x0c, 0, 1, 0, 1, static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
                       static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl), 0, 4, 93, 184, 216, last});
  }
  b.insert(b.end(), {0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});
  return b;
}

struct Pool {
  std::vector<CacheKey> keys;
  std::vector<Bytes> replies;
  explicit Pool(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::string name = "host" + std::to_string(i) + ".example-domain.com";
      keys.push_back(CacheKey{name, 1, 1, false});
      replies.push_back(a_reply(name, 300));
    }
  }
};

void BM_CacheFreshHit(benchmark::State& state) {
  Pool pool(kCapacity);
  DnsCache cache(kCapacity);
  for (size_t i = 0; i < kCapacity; ++i) cache.insert(pool.keys[i], pool.replies[i], 1'000);
  size_t i = 0;
  uint64_t now = 2'000;
  for (auto _ : state) {
    auto copy = cache.get_fresh(pool.keys[i], now, static_cast<uint16_t>(i));
    benchmark::DoNotOptimize(copy);
    i = (i + 1) % kCapacity;
  }
}
BENCHMARK(BM_CacheFreshHit);

void BM_CacheInsertFull(benchmark::State& state) {
  // Twice the capacity of distinct keys: each insert is a new key and evicts the oldest one.
  Pool pool(2 * kCapacity);
  DnsCache cache(kCapacity);
  uint64_t now = 1'000;
  size_t i = 0;
  for (; i < kCapacity; ++i) cache.insert(pool.keys[i], pool.replies[i], now++);
  for (auto _ : state) {
    // The copies stand for the key and reply the engine hands over; they are part of the cost.
    cache.insert(pool.keys[i], pool.replies[i], now++);
    i = (i + 1) % pool.keys.size();
  }
  if (cache.size() != kCapacity) state.SkipWithError("cache not full");
}
BENCHMARK(BM_CacheInsertFull);

}  // namespace
