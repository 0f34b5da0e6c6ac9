#include "local_authority.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"

namespace norvale::local_authority {
namespace {

std::string name_n(int i) { return "host" + std::to_string(i) + ".corp.example"; }

TEST(LocalAuthorityNames, NormalisedFormIsOneName) {
  EXPECT_EQ(normalize("Printer.Corp.Example."), "printer.corp.example");
  EXPECT_EQ(normalize(" \t a..\n"), "a");
  EXPECT_EQ(normalize("\xc2\xa0\xe3\x80\x80X.Y\xe2\x80\x89"), "x.y");
  EXPECT_EQ(normalize("a. "), "a");
  EXPECT_EQ(normalize("a . "), "a ");  // white space is trimmed before dots, not after
  EXPECT_EQ(normalize("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // only A-Z change

  LocalAuthority la;
  SCOPED_TRACE("same name for every operation");
  EXPECT_TRUE(la.admit("Printer.Corp.Example.", Proof::Confirmed));
  EXPECT_EQ(la.exact("printer.corp.example"), Proof::Confirmed);
  EXPECT_EQ(la.contains(" PRINTER.corp.example "), Proof::Confirmed);
  EXPECT_FALSE(la.admit("printer.corp.example", Proof::Negative));
  la.remember_negative("Other.Example.", 0);
  EXPECT_TRUE(la.negative_recent("other.example", 1));
  la.evict("PRINTER.CORP.EXAMPLE..");
  EXPECT_EQ(la.exact("printer.corp.example"), std::nullopt);
}

TEST(LocalAuthorityNames, ValidHostname) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  const std::string long_ok = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a');  // 253
  const std::vector<Case> cases = {
      {l63 + ".example", true},
      {l64 + ".example", false},
      {"a-.example", false},
      {"-a.example", false},
      {"a-b.example", true},
      {"1-2.3", true},
      {"192.168.1.1", false},
      {"localhost", false},
      {"", false},
      {"a..b", false},
      {".a.b", false},
      {"A.example", false},
      {"a_b.example", false},
      {"caf\xc3\xa9.example", false},
      {long_ok, true},
      {long_ok + "a", false},
  };
  ASSERT_EQ(long_ok.size(), 253u);
  for (const Case& c : cases) EXPECT_EQ(valid_hostname(c.name), c.valid) << c.name;
}

TEST(LocalAuthorityNames, RegistrableSuffix) {
  struct Case {
    std::string name;
    std::optional<std::string> suffix;
  };
  const std::vector<Case> cases = {
      {"shop.example.com", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"shop.example.com.au", "example.com.au"},
      {"portal.example.de", "example.de"},
      {"example.com", "example.com"},
      {"co.uk", "co.uk"},
      {"Portal.Example.DE.", "example.de"},
      {"a..example..org", "example.org"},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(registrable_suffix(c.name), c.suffix) << c.name;
}

TEST(LocalAuthorityTest, ExactTableKeepsTheNewest64) {
  LocalAuthority la;
  EXPECT_TRUE(la.admit("a.example", Proof::Negative));
  EXPECT_FALSE(la.admit("a.example", Proof::Confirmed));
  EXPECT_EQ(la.exact("a.example"), Proof::Negative);
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(la.admit(name_n(i), Proof::Confirmed));
  EXPECT_EQ(la.exact_entries().size(), 64u);
  EXPECT_EQ(la.exact("a.example"), Proof::Negative);
  // The 65th distinct name drops the first admitted one.
  EXPECT_TRUE(la.admit(name_n(64), Proof::Portal));
  EXPECT_EQ(la.exact_entries().size(), 64u);
  EXPECT_EQ(la.exact("a.example"), std::nullopt);
  EXPECT_EQ(la.exact(name_n(1)), Proof::Confirmed);
  EXPECT_EQ(la.exact(name_n(64)), Proof::Portal);
  EXPECT_EQ(la.exact_entries().front().first, name_n(1));
  // Evicting frees a slot without dropping anything else.
  la.evict(name_n(10));
  EXPECT_TRUE(la.admit("b.example", Proof::Portal));
  EXPECT_EQ(la.exact(name_n(1)), Proof::Confirmed);
}

TEST(LocalAuthorityTest, AdmitClearsTheNegativeRecord) {
  LocalAuthority la;
  la.remember_negative("nas.corp.example", 1000);
  EXPECT_TRUE(la.negative_recent("nas.corp.example", 1000));
  EXPECT_TRUE(la.admit("nas.corp.example", Proof::Negative));
  EXPECT_FALSE(la.negative_recent("nas.corp.example", 1000));
  EXPECT_EQ(la.negative_count(), 0u);
}

TEST(LocalAuthorityTest, NegativeRecordLasts60Seconds) {
  const uint64_t t = 5'000;
  LocalAuthority la;
  la.remember_negative("x.example", t);
  EXPECT_TRUE(la.negative_recent("x.example", t + 59'999));
  EXPECT_FALSE(la.negative_recent("x.example", t + 60'000));
  EXPECT_FALSE(la.negative_recent("y.example", t));
  // A later record replaces the older one.
  la.remember_negative("x.example", t + 30'000);
  EXPECT_TRUE(la.negative_recent("x.example", t + 60'000));
  // Near the end of time the record saturates instead of wrapping into the past.
  const uint64_t end = UINT64_MAX - 10;
  la.remember_negative("z.example", end);
  EXPECT_TRUE(la.negative_recent("z.example", UINT64_MAX - 1));
}

TEST(LocalAuthorityTest, NegativeTableHolds256LiveRecords) {
  LocalAuthority la;
  // 100 records at t=0 expire at 60,000; 156 records at t=30,000 expire at 90,000.
  for (int i = 0; i < 100; ++i) la.remember_negative(name_n(i), 0);
  for (int i = 100; i < 256; ++i) la.remember_negative(name_n(i), 30'000);
  EXPECT_EQ(la.negative_count(), 256u);

  // Full of live records: a new name is not remembered, an existing one is not refreshed.
  la.remember_negative("new.example", 59'999);
  EXPECT_FALSE(la.negative_recent("new.example", 59'999));
  la.remember_negative(name_n(0), 59'999);
  EXPECT_FALSE(la.negative_recent(name_n(0), 60'000));
  EXPECT_EQ(la.negative_count(), 256u);

  // Once the first 100 have expired, the next call purges them and stores its record.
  la.remember_negative("new.example", 60'000);
  EXPECT_EQ(la.negative_count(), 157u);
  EXPECT_TRUE(la.negative_recent("new.example", 119'999));
  EXPECT_TRUE(la.negative_recent(name_n(100), 60'000));
}

TEST(LocalAuthorityTest, TokenBucket) {
  // Each step: time of the call, expected grant, expected anchor after it.
  struct Step {
    uint64_t at;
    bool granted;
    uint64_t anchor;
  };
  const uint64_t t = 1'000'000;
  std::vector<Step> steps;
  for (int i = 0; i < 8; ++i) steps.push_back({t, true, t});
  const std::vector<Step> rest = {
      {t, false, t},                    // ninth at the same instant
      {t + 29'999, false, t},           // not yet a full interval
      {t + 30'000, true, t + 30'000},   // one token back
      {t + 45'000, false, t + 30'000},  // half an interval kept
      {t + 60'000, true, t + 60'000},
      {t + 10, false, t + 60'000},      // a clock reading in the past refills nothing
      // Long idle: the bucket caps at 8 while the anchor keeps the started interval.
      {t + 60'000 + 10 * 30'000 + 7'000, true, t + 60'000 + 10 * 30'000},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());

  LocalAuthority la;
  EXPECT_EQ(la.tokens(), 8u);
  EXPECT_EQ(la.tokens_refilled_at(), std::nullopt);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(la.try_take_token(steps[i].at), steps[i].granted) << "step " << i;
    EXPECT_EQ(la.tokens_refilled_at(), steps[i].anchor) << "step " << i;
  }
  EXPECT_EQ(la.tokens(), 7u);
  // Seven more at that instant drain it.
  const uint64_t last = steps.back().at;
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(la.try_take_token(last));
  EXPECT_FALSE(la.try_take_token(last));
  // 23,000 ms of the started interval were already spent, so one comes back 7,000 ms later.
  EXPECT_FALSE(la.try_take_token(last + 22'999));
  EXPECT_TRUE(la.try_take_token(last + 23'000));
}

TEST(LocalAuthorityTest, PortalHostAndItsSuffix) {
  const uint64_t t = 50'000;
  LocalAuthority la;
  EXPECT_FALSE(la.admit_portal_host("localhost", t));
  EXPECT_FALSE(la.admit_portal_host("10.1.2.3", t));
  EXPECT_FALSE(la.admit_portal_host("", t));
  EXPECT_EQ(la.portal_host(), std::nullopt);

  EXPECT_TRUE(la.admit_portal_host("Portal.Hotel-WiFi.Example.com.", t));
  EXPECT_EQ(la.portal_host(), "portal.hotel-wifi.example.com");
  EXPECT_EQ(la.suffixes(), std::vector<std::string>{"example.com"});
  EXPECT_EQ(la.suffixes_learned_at(), t);
  EXPECT_EQ(la.exact("portal.hotel-wifi.example.com"), Proof::Portal);
  EXPECT_FALSE(la.admit_portal_host("login.other.example.net", t));
  EXPECT_FALSE(la.admit_portal_host("portal.hotel-wifi.example.com", t));
  EXPECT_EQ(la.suffixes().size(), 1u);

  struct Case {
    std::string name;
    bool under;
    std::optional<Proof> contains;
  };
  const std::vector<Case> cases = {
      {"cam.example.com", true, Proof::Portal},
      {"EXAMPLE.COM.", true, Proof::Portal},
      {"badexample.com", false, std::nullopt},
      {"example.net", false, std::nullopt},
      // The portal host has an exact entry, so under_suffix never reports it.
      {"portal.hotel-wifi.example.com", false, Proof::Portal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(la.under_suffix(c.name), c.under) << c.name;
    EXPECT_EQ(la.contains(c.name), c.contains) << c.name;
  }
  // An exact entry's own proof wins over the suffix.
  la.admit("nas.example.com", Proof::Confirmed);
  EXPECT_FALSE(la.under_suffix("nas.example.com"));
  EXPECT_EQ(la.contains("nas.example.com"), Proof::Confirmed);
  // Evicting an exact entry touches nothing else: its negative record, the suffix and the
  // portal host stay.
  la.remember_negative("nas.example.com", t);
  la.evict("nas.example.com");
  EXPECT_EQ(la.exact("nas.example.com"), std::nullopt);
  EXPECT_TRUE(la.negative_recent("nas.example.com", t));
  EXPECT_EQ(la.contains("nas.example.com"), Proof::Portal);
  EXPECT_EQ(la.portal_host(), "portal.hotel-wifi.example.com");

  // 900,000 ms keep the suffix; one more forgets it, not the exact entries or the portal host.
  la.expire_suffixes(t + 900'000);
  EXPECT_TRUE(la.under_suffix("cam.example.com"));
  la.expire_suffixes(t + 900'001);
  EXPECT_FALSE(la.under_suffix("cam.example.com"));
  EXPECT_EQ(la.contains("cam.example.com"), std::nullopt);
  EXPECT_EQ(la.suffixes_learned_at(), std::nullopt);
  EXPECT_EQ(la.exact("portal.hotel-wifi.example.com"), Proof::Portal);
  EXPECT_FALSE(la.admit_portal_host("login.other.example.net", t + 900'001));

  // Expiry never happens with a clock reading before the learning time.
  LocalAuthority la2;
  ASSERT_TRUE(la2.admit_portal_host("portal.example.org", t));
  la2.expire_suffixes(0);
  EXPECT_TRUE(la2.under_suffix("x.example.org"));
}

TEST(LocalAuthorityTest, ResetForgetsEverything) {
  LocalAuthority la;
  ASSERT_TRUE(la.admit_portal_host("portal.example.org", 0));
  la.admit("a.example", Proof::Confirmed);
  la.remember_negative("b.example", 0);
  for (int i = 0; i < 8; ++i) la.try_take_token(0);
  la.router_silent_until = 60'000;
  la.router_timeouts = 3;

  la.reset();
  EXPECT_TRUE(la.exact_entries().empty());
  EXPECT_EQ(la.negative_count(), 0u);
  EXPECT_TRUE(la.suffixes().empty());
  EXPECT_EQ(la.suffixes_learned_at(), std::nullopt);
  EXPECT_EQ(la.portal_host(), std::nullopt);
  EXPECT_EQ(la.tokens(), 8u);
  EXPECT_EQ(la.tokens_refilled_at(), std::nullopt);
  EXPECT_EQ(la.router_silent_until, std::nullopt);
  EXPECT_EQ(la.router_timeouts, 0u);
  // A new portal host is taken again after the reset.
  EXPECT_TRUE(la.admit_portal_host("login.other.example.net", 1));
}

}  // namespace
}  // namespace norvale::local_authority
