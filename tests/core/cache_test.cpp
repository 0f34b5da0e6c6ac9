/*
 * Exercises DnsCache, which stores DNS replies under a key of name, type, class and DO bit and
 * serves rewritten copies of them. Insert keeps only NOERROR replies that can be walked and hold
 * at least one TTL. The smallest TTL, with top-bit values read as zero and clamped between one
 * second and one day, fixes the expiry. get_fresh serves a copy before expiry and get_stale for a
 * day after, each copy carrying its remaining or a fixed TTL and, optionally, a new transaction
 * id. A full cache, by entry count or byte budget, evicts the entry that expires first; entries
 * tagged with a portal epoch are never stale and are flushed by epoch.
 */
#include "cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "dns.h"
#include "support/dns_table.h"

namespace norvale::cache {
namespace {

struct Rr {
  uint16_t type;
  uint32_t ttl;
  Bytes rdata;
};

// Appends big-endian, the byte order of DNS wire format.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A reply to one question: the answers point back at the question name; an OPT record with
// the DO bit is appended when asked for.
Bytes reply(const std::string& name, uint16_t qtype, std::vector<Rr> answers, uint8_t rcode = 0,
            bool opt = false) {
  Bytes b;
  put16(b, 0x1234);
  // Response flags with recursion desired and available; the rcode goes in the low four bits.
  put16(b, static_cast<uint16_t>(0x8180 | rcode));
  put16(b, 1);
  put16(b, static_cast<uint16_t>(answers.size()));
  put16(b, 0);
  // The additional count is 1 only when the OPT record is appended below.
  put16(b, opt ? 1 : 0);
  const Bytes qname = testing::wire_name(name);
  b.insert(b.end(), qname.begin(), qname.end());
  put16(b, qtype);
  put16(b, 1);
  for (const Rr& rr : answers) {
    // Compression pointer to the question name at offset 12.
    put16(b, 0xc00c);
    put16(b, rr.type);
    put16(b, 1);
    put32(b, rr.ttl);
    put16(b, static_cast<uint16_t>(rr.rdata.size()));
    b.insert(b.end(), rr.rdata.begin(), rr.rdata.end());
  }
  if (opt) {
    // OPT pseudo-record: root owner name, type 41, a 4096-byte payload size in the class field,
    // the DO bit in the TTL field's flags, and empty rdata.
    b.push_back(0);
    put16(b, 41);
    put16(b, 4096);
    put32(b, 0x8000);
    put16(b, 0);
  }
  return b;
}

// The default address bytes are arbitrary; tests that need distinct records pass their own four.
Rr a(uint32_t ttl, uint8_t x = 93, uint8_t y = 184, uint8_t z = 216, uint8_t w = 34) {
  return {1, ttl, {x, y, z, w}};
}
Rr aaaa(uint32_t ttl, std::initializer_list<uint8_t> prefix) {
  // The prefix fills the leading bytes, the middle stays zero and the last byte is 1.
  Bytes ip(16, 0);
  std::copy(prefix.begin(), prefix.end(), ip.begin());
  ip[15] = 1;
  return {28, ttl, ip};
}

CacheKey key(const std::string& name, uint16_t qtype = 1, bool dnssec_ok = false) {
  // Class is fixed at 1; the test that varies it builds CacheKey directly.
  return CacheKey{name, qtype, 1, dnssec_ok};
}

Bytes a_reply(const std::string& name, uint32_t ttl) { return reply(name, 1, {a(ttl)}); }

// The TTL every record of a served copy carries.
uint32_t served_ttl(const std::optional<Bytes>& copy) {
  EXPECT_TRUE(copy.has_value());
  if (!copy) return 0;
  // Serving rewrites every record to one TTL, so the minimum is the TTL each record carries.
  auto ttl = dns::min_ttl(*copy);
  EXPECT_TRUE(ttl.has_value());
  return ttl.value_or(0);
}

constexpr uint64_t T0 = 1'000'000;

TEST(DnsCacheTest, LifetimeFloorAndCeiling) {
  struct Case {
    uint32_t ttl;
    uint64_t after_ms;
    std::optional<uint32_t> fresh_ttl;  // nothing = not served fresh
  };
  // Worked: TTL 300 read 1.5 s later has 298.5 s left, shown as 298. At 299,999 ms only a
  // millisecond remains, and it still shows 1. At exactly 300,000 ms the entry is gone. TTL 0 is
  // raised to a one-second life, and 200,000 s is cut to 86,400 s.
  const Case cases[] = {
      {0, 0, 1},                   // a zero TTL lives one second with TTL 1
      {0, 999, 1},
      {0, 1'000, std::nullopt},
      {300, 0, 300},
      {300, 1'500, 298},           // remaining whole seconds, rounded down
      {300, 299'999, 1},           // under a second left still says 1
      {300, 300'000, std::nullopt},
      {200'000, 0, 86'400},        // the ceiling is one day
      {200'000, 86'399'500, 1},
      {200'000, 86'400'000, std::nullopt},
      // A TTL with the top bit set counts as 0 (RFC 2181), not as a huge one.
      {0x8000'0000u, 0, 1},
      {0xFFFF'FFFFu, 999, 1},
      {0xFFFF'FFFFu, 1'000, std::nullopt},
      {0x7FFF'FFFFu, 0, 86'400},
  };
  for (const Case& c : cases) {
    // Each case gets its own cache, so the cases cannot affect each other.
    DnsCache cache(10);
    cache.insert(key("example.com"), a_reply("example.com", c.ttl), T0);
    auto got = cache.get_fresh(key("example.com"), T0 + c.after_ms);
    SCOPED_TRACE(::testing::Message() << "ttl " << c.ttl << " after " << c.after_ms);
    if (c.fresh_ttl) {
      EXPECT_EQ(served_ttl(got), *c.fresh_ttl);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DnsCacheTest, SmallestTtlSetsTheLifetimeAndEveryRecordIsRewritten) {
  DnsCache cache(10);
  Bytes r = reply("example.com", 1, {a(600), a(60, 1, 2, 3, 4)}, 0, /*opt=*/true);
  cache.insert(key("example.com"), r, T0);
  // The client's transaction id replaces the stored one in the copy's first two bytes.
  auto got = cache.get_fresh(key("example.com"), T0 + 10'000, /*client_txid=*/0xbeef);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), r.size());
  EXPECT_EQ((*got)[0], 0xbe);
  EXPECT_EQ((*got)[1], 0xef);
  // Both answers say 50 (not 590 and 50): the copy is as old as its shortest record.
  Bytes expected = r;
  // The expected bytes come from the same helpers, so serving may change nothing but the TTLs and
  // the id.
  dns::rewrite_ttls(expected, 50);
  dns::set_txid(expected, 0xbeef);
  EXPECT_EQ(*got, expected);
  EXPECT_FALSE(cache.get_fresh(key("example.com"), T0 + 60'000));
  // The stored reply itself is untouched by serving.
  EXPECT_EQ(cache.find(key("example.com"))->bytes, r);
}

TEST(DnsCacheTest, ATopBitTtlBesideOrdinaryOnesStillCountsAsZero) {
  DnsCache cache(10);
  // 0x9000'0000 has the top bit set, so it counts as 0, and the one-second floor overrides the 600
  // beside it.
  cache.insert(key("example.com"), reply("example.com", 1, {a(600), a(0x9000'0000u, 1, 2, 3, 4)}), T0);
  EXPECT_TRUE(cache.get_fresh(key("example.com"), T0 + 999));
  EXPECT_FALSE(cache.get_fresh(key("example.com"), T0 + 1'000));
}

TEST(DnsCacheTest, OnlyNoerrorRepliesWithTtlsAreKept) {
  Bytes truncated = a_reply("example.com", 60);
  // Dropping the last two bytes cuts into the answer's rdata, so its declared length runs past the
  // end.
  truncated.resize(truncated.size() - 2);
  const std::pair<const char*, Bytes> rejected[] = {
      {"NXDOMAIN", reply("example.com", 1, {a(60)}, 3)},
      {"SERVFAIL", reply("example.com", 1, {a(60)}, 2)},
      {"only OPT", reply("example.com", 1, {}, 0, true)},
      {"no records", reply("example.com", 1, {})},
      {"cannot be walked", truncated},
      {"3 bytes", Bytes{0x12, 0x34, 0x81}},
      {"empty", Bytes{}},
  };
  for (const auto& [what, bytes] : rejected) {
    DnsCache cache(10);
    cache.insert(key("example.com"), bytes, T0);
    EXPECT_EQ(cache.size(), 0u) << what;
  }
  // A rejected reply does not disturb what is already held.
  DnsCache cache(10);
  cache.insert(key("example.com"), a_reply("example.com", 60), T0);
  // A SERVFAIL for the same key is refused and leaves the earlier answer in place.
  cache.insert(key("example.com"), reply("example.com", 1, {a(60)}, 2), T0 + 1);
  EXPECT_TRUE(cache.get_fresh(key("example.com"), T0 + 2));
}

TEST(DnsCacheTest, KeyFieldsAllMatter) {
  DnsCache cache(10);
  cache.insert(key("example.com", 1, false), a_reply("example.com", 60), T0);
  EXPECT_TRUE(cache.get_fresh(key("example.com", 1, false), T0));
  EXPECT_FALSE(cache.get_fresh(key("example.com", 1, true), T0)) << "DO bit is part of the key";
  EXPECT_FALSE(cache.get_fresh(key("example.com", 28, false), T0));
  // Class 3 instead of 1.
  EXPECT_FALSE(cache.get_fresh(CacheKey{"example.com", 1, 3, false}, T0));
  EXPECT_FALSE(cache.get_fresh(key("Example.com", 1, false), T0)) << "names compare byte for byte";
  cache.insert(key("example.com", 1, true), a_reply("example.com", 60), T0);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(DnsCacheTest, StaleWindow) {
  DnsCache cache(10);
  cache.insert(key("example.com"), a_reply("example.com", 60), T0);
  // Expiry is insert time plus 60 s. The stale window runs one day past it, exclusive at the end,
  // and a stale copy is served with TTL 30.
  const uint64_t expires = T0 + 60'000;
  struct Case {
    uint64_t at;
    bool fresh;
    bool stale;
  };
  const Case cases[] = {
      {expires - 1, true, false},
      {expires, false, true},
      {expires + 86'399'999, false, true},
      {expires + 86'400'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at - T0);
    EXPECT_EQ(cache.get_fresh(key("example.com"), c.at).has_value(), c.fresh);
    auto stale = cache.get_stale(key("example.com"), c.at);
    EXPECT_EQ(stale.has_value(), c.stale);
    if (stale) {
      EXPECT_EQ(served_ttl(stale), 30u);
    }
  }
  EXPECT_EQ(cache.size(), 1u) << "expired entries stay until evicted";
}

TEST(DnsCacheTest, PortalEntriesAreNeverStale) {
  DnsCache cache(10);
  // A portal-epoch entry is served fresh like any other but refused once expired.
  cache.insert(key("portal.example"), a_reply("portal.example", 60), T0, /*portal_epoch=*/4);
  EXPECT_TRUE(cache.get_fresh(key("portal.example"), T0 + 59'999));
  EXPECT_FALSE(cache.get_stale(key("portal.example"), T0 + 60'000));
  EXPECT_FALSE(cache.get_stale(key("portal.example"), T0 + 3'600'000));
}

TEST(DnsCacheTest, AgeCountsFromTheLatestInsert) {
  DnsCache cache(10);
  EXPECT_FALSE(cache.age_ms(key("example.com"), T0));
  cache.insert(key("example.com"), a_reply("example.com", 60), T0);
  EXPECT_EQ(cache.age_ms(key("example.com"), T0 + 1'500), 1'500u);
  EXPECT_EQ(cache.age_ms(key("example.com"), T0 - 10), 0u) << "a clock moved backwards gives 0";
  // A re-insert resets the age to count from its own time.
  cache.insert(key("example.com"), a_reply("example.com", 60), T0 + 2'000);
  EXPECT_EQ(cache.age_ms(key("example.com"), T0 + 2'500), 500u);
}

TEST(DnsCacheTest, NewKeyInFullCacheEvictsTheEarliestExpiry) {
  DnsCache cache(3);
  // Expiries: a at T0 + 100 s, b at T0 + 10 s, c at T0 + 50 s.
  cache.insert(key("a.test"), a_reply("a.test", 100), T0);
  cache.insert(key("b.test"), a_reply("b.test", 10), T0);
  cache.insert(key("c.test"), a_reply("c.test", 50), T0);

  // Re-inserting a held key replaces it and evicts nothing; b now expires last.
  cache.insert(key("b.test"), a_reply("b.test", 1'000), T0 + 1);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.find(key("a.test")) && cache.find(key("b.test")) && cache.find(key("c.test")));

  // b now expires at T0 + 1,000 s + 1 ms, so c at T0 + 50 s is the earliest and makes room for d.
  cache.insert(key("d.test"), a_reply("d.test", 500), T0 + 2);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find(key("c.test"))) << "c expires first once b was refreshed";

  // A long-expired entry goes before live ones, whatever its TTL was.
  cache.insert(key("e.test"), a_reply("e.test", 5), T0 + 200'000);
  EXPECT_FALSE(cache.find(key("a.test")));
  EXPECT_TRUE(cache.find(key("b.test")) && cache.find(key("d.test")) && cache.find(key("e.test")));
}

TEST(DnsCacheTest, LargeAnswersStayWithinTheByteBudget) {
  // A client asking 1,000 names of one domain with 60,000-byte answers: 60 MB if only the
  // entry count bounded the cache. Later names expire later, so the earliest ones make room.
  DnsCache cache(10'000);
  // An entry costs its reply bytes plus its name length, the same sum the test adds up in `held`.
  const Bytes big(60'000, 'x');
  auto name = [](int i) { return "n" + std::to_string(i) + ".big.test"; };
  for (int i = 0; i < 1'000; ++i) {
    // Type 16 is TXT. TTL 300 + i makes later names expire later, so the evicted names must form a
    // leading run.
    cache.insert(key(name(i), 16), reply(name(i), 16, {{16, static_cast<uint32_t>(300 + i), big}}), T0);
  }
  size_t held = 0;
  std::optional<int> first_held;
  for (int i = 0; i < 1'000; ++i) {
    if (!cache.find(key(name(i), 16))) {
      EXPECT_FALSE(first_held) << "an entry expiring earlier outlived " << name(i);
      continue;
    }
    if (!first_held) first_held = i;
    held += cache.find(key(name(i), 16))->bytes.size() + name(i).size();
  }
  EXPECT_LE(held, kDefaultByteBudget);
  // One entry is a little over 60,000 bytes, so a 70,000 gap allows no more than one entry's worth
  // of unused budget.
  EXPECT_GT(held, kDefaultByteBudget - 70'000) << "no more was evicted than needed";
  // Every name from first_held onward is kept.
  EXPECT_EQ(cache.size(), 1'000u - static_cast<size_t>(first_held.value_or(0)));
  EXPECT_EQ(cache.stored_bytes(), held);
}

TEST(DnsCacheTest, ByteBudgetCountsReplacementsAndRefusesWhatCannotFit) {
  const Bytes r = a_reply("a.test", 60);  // every reply below is this size
  const size_t cost = r.size() + std::string("a.test").size();
  // The entry limit of 10 never binds here; only the three-entry byte budget does.
  DnsCache cache(10, 3 * cost);
  cache.insert(key("a.test"), a_reply("a.test", 100), T0);
  cache.insert(key("b.test"), a_reply("b.test", 10), T0);
  cache.insert(key("c.test"), a_reply("c.test", 50), T0);
  EXPECT_EQ(cache.stored_bytes(), 3 * cost);
  // Replacing a held key frees its old bytes first: nothing else goes.
  EXPECT_TRUE(cache.insert(key("a.test"), a_reply("a.test", 200), T0 + 1));
  EXPECT_EQ(cache.size(), 3u);
  // A new key needs room: the entry that expires first (b) makes it.
  EXPECT_TRUE(cache.insert(key("d.test"), a_reply("d.test", 500), T0 + 2));
  EXPECT_FALSE(cache.find(key("b.test")));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.stored_bytes(), 3 * cost);
  // A reply larger than the whole budget is not stored and evicts nothing.
  EXPECT_FALSE(cache.insert(key("e.test"), reply("e.test", 16, {{16, 60, Bytes(4 * cost, 'x')}}), T0 + 3));
  EXPECT_EQ(cache.size(), 3u);
  // No entry has an epoch yet, so nothing is flushed.
  EXPECT_EQ(cache.flush_portal_epochs_up_to(9), 0u);
  // p needs room, and c, expiring at T0 + 50 s, is now the first to expire, so it goes; flushing p
  // then leaves only a and d.
  cache.insert(key("p.test"), a_reply("p.test", 900), T0 + 4, /*portal_epoch=*/1);
  EXPECT_EQ(cache.flush_portal_epochs_up_to(1), 1u);
  EXPECT_EQ(cache.stored_bytes(), 2 * cost) << "a flush gives its bytes back";
}

TEST(DnsCacheTest, EvictionAgreesWithAFullScan) {
  // Random inserts, re-inserts and flushes: whenever a key disappears on insert, no surviving
  // entry may expire before it did.
  std::mt19937 rng(7);
  DnsCache cache(16);
  uint64_t now = T0;
  for (int step = 0; step < 3'000; ++step) {
    now += rng() % 5'000;
    if (rng() % 50 == 0) {
      cache.flush_portal_epochs_up_to(rng() % 4);
      continue;
    }
    std::string name = "n" + std::to_string(rng() % 40) + ".test";
    std::optional<uint64_t> epoch;
    if (rng() % 4 == 0) epoch = rng() % 4;

    // Records every held name's expiry before the insert, to find which one disappeared.
    std::map<std::string, uint64_t> before;
    for (int i = 0; i < 40; ++i) {
      std::string n = "n" + std::to_string(i) + ".test";
      if (const Entry* e = cache.find(key(n))) before[n] = e->expires_at;
    }
    cache.insert(key(name), a_reply(name, rng() % 120), now, epoch);
    ASSERT_LE(cache.size(), 16u);

    std::optional<uint64_t> evicted_expiry;
    uint64_t min_remaining = UINT64_MAX;
    for (const auto& [n, exp] : before) {
      // The inserted name is replaced, not evicted, so it is left out.
      if (n == name) continue;
      if (cache.find(key(n))) {
        min_remaining = std::min(min_remaining, exp);
      } else {
        ASSERT_FALSE(evicted_expiry) << "at most one eviction per insert";
        evicted_expiry = exp;
      }
    }
    if (evicted_expiry) {
      // Eviction happens only from a full cache, and the evicted entry expired no later than any
      // survivor.
      EXPECT_EQ(before.size(), 16u);
      EXPECT_LE(*evicted_expiry, min_remaining);
    }
  }
}

TEST(DnsCacheTest, FlushPortalEpochsUpTo) {
  DnsCache cache(10);
  for (uint64_t epoch = 1; epoch <= 4; ++epoch) {
    std::string n = "e" + std::to_string(epoch) + ".test";
    cache.insert(key(n), a_reply(n, 60), T0, epoch);
  }
  cache.insert(key("plain.test"), a_reply("plain.test", 60), T0);
  // Epochs 1 to 3 go; epoch 4 and the entry without an epoch stay, and a repeat flush finds
  // nothing.
  EXPECT_EQ(cache.flush_portal_epochs_up_to(3), 3u);
  EXPECT_TRUE(cache.find(key("e4.test")));
  EXPECT_TRUE(cache.find(key("plain.test")));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.flush_portal_epochs_up_to(3), 0u);
}

TEST(DnsCacheTest, PortalEpochPrivateNames) {
  DnsCache cache(20);
  auto put = [&](const std::string& n, uint16_t qtype, std::vector<Rr> rrs, std::optional<uint64_t> epoch) {
    cache.insert(key(n, qtype), reply(n, qtype, std::move(rrs)), T0, epoch);
  };
  put("router.lan", 1, {a(60, 192, 168, 1, 1)}, 2);
  put("router.lan", 28, {aaaa(60, {0xfe, 0x80})}, 2);  // same name again: listed once
  put("cgnat.lan", 1, {a(60, 100, 64, 0, 1), a(60, 172, 31, 255, 255)}, 2);
  put("ula.lan", 28, {aaaa(60, {0xfd, 0x12})}, 2);
  put("mapped.lan", 28, {aaaa(60, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2})}, 2);
  put("linklocal.lan", 1, {a(60, 169, 254, 3, 3)}, 2);
  put("mixed.lan", 1, {a(60, 10, 0, 0, 1), a(60, 8, 8, 8, 8)}, 2);
  put("public.lan", 1, {a(60, 100, 128, 0, 1)}, 2);               // just outside 100.64/10
  put("edge172.lan", 1, {a(60, 172, 32, 0, 1)}, 2);               // just outside 172.16/12
  put("public6.lan", 28, {aaaa(60, {0x20, 0x01})}, 2);
  put("other-epoch.lan", 1, {a(60, 10, 0, 0, 2)}, 3);
  put("no-epoch.lan", 1, {a(60, 10, 0, 0, 3)}, std::nullopt);
  put("text.lan", 16, {{16, 60, {3, 'a', 'b', 'c'}}}, 2);
  put("cname-only.lan", 1, {{5, 60, {0}}}, 2);

  // Only epoch-2 names whose address records all fall in the expected private ranges are listed,
  // once each. mixed.lan fails because one of its two addresses is public, and the TXT and
  // CNAME-only answers carry no address.
  auto names = cache.portal_epoch_private_names(2, 64);
  std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(names.size(), got.size()) << "no repeats";
  EXPECT_EQ(got, (std::set<std::string>{"router.lan", "cgnat.lan", "ula.lan", "mapped.lan", "linklocal.lan"}));

  // The second argument caps the list length; 0 yields an empty list.
  EXPECT_EQ(cache.portal_epoch_private_names(2, 2).size(), 2u);
  EXPECT_TRUE(cache.portal_epoch_private_names(2, 0).empty());
}

TEST(DnsCacheTest, ZeroCapacityHoldsNothing) {
  DnsCache cache(0);
  cache.insert(key("example.com"), a_reply("example.com", 60), T0);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace norvale::cache
