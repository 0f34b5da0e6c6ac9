/*
 * Exercises BlockLog, which inspects DNS answers to decide whether a lookup was blocked and how
 * often to report it. Tests build wire-format answers with a small local encoder. They first teach
 * the log its IPv4 block address through a calibration lookup, then feed observe() a name, a
 * question type, the message bytes and a millisecond clock. Reports for one name are limited to
 * one per hour, and the count of held-back sightings rides on the next report. Per-name state
 * lives in a 512-entry table that evicts the least recently seen name, and a separate schedule
 * decides when calibration is due.
 */
#include "blocklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consts.h"
#include "norvale/types.h"
#include "support/dns_table.h"

namespace norvale::blocklog {
namespace {

using A4 = std::array<uint8_t, 4>;
using A16 = std::array<uint8_t, 16>;

// Clock values throughout are milliseconds, so these are one hour and one day.
constexpr uint64_t kHour = 3'600'000;
constexpr uint64_t kDay = 86'400'000;

// Appends big-endian, the byte order of DNS wire format.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

struct Record {
  uint16_t type;
  Bytes rdata;
};

// Record types follow DNS numbering: 1 is A, 28 is AAAA, and 5 is CNAME, whose rdata is the
// encoded target name.
Record a_rec(A4 a) { return {1, Bytes(a.begin(), a.end())}; }
Record aaaa_rec(A16 a) { return {28, Bytes(a.begin(), a.end())}; }
Record cname_rec(std::string_view target) { return {5, testing::wire_name(target)}; }

// A NOERROR response for (name, qtype) whose answer section holds the records in order, each
// owned by the question name (a compression pointer to offset 12).
Bytes answer(std::string_view name, uint16_t qtype, const std::vector<Record>& records) {
  Bytes b;
  put16(b, 0x1234);
  // Flags mark a response with recursion desired and available and rcode 0; the counts are one
  // question, the answers, and no authority or additional records.
  put16(b, 0x8180);
  put16(b, 1);
  put16(b, static_cast<uint16_t>(records.size()));
  put16(b, 0);
  put16(b, 0);
  const Bytes qname = testing::wire_name(name);
  b.insert(b.end(), qname.begin(), qname.end());
  put16(b, qtype);
  put16(b, 1);
  for (const Record& r : records) {
    put16(b, 0xC00C);
    put16(b, r.type);
    put16(b, 1);
    // Every record gets the same fixed TTL bytes; no test below varies them.
    b.insert(b.end(), {0, 0, 1, 0x2c});
    put16(b, static_cast<uint16_t>(r.rdata.size()));
    b.insert(b.end(), r.rdata.begin(), r.rdata.end());
  }
  return b;
}

const A4 kBlockPage = {192, 0, 2, 10};
const A16 kLoopback6 = consts::kBlockAddressV6;

// Returns a log that learned kBlockPage at time `at`. EXPECT failures inside the helper are
// charged to the calling test, so a broken calibration shows up in every test that uses it.
BlockLog calibrated(uint64_t at = 0) {
  BlockLog log;
  std::string cal(consts::kCalibrationName);
  EXPECT_EQ(log.observe(cal, kTypeA, answer(cal, kTypeA, {a_rec(kBlockPage)}), at), std::nullopt);
  EXPECT_EQ(log.block_address, kBlockPage);
  return log;
}

TEST(BlockLogConsts, CalibrationNameIsUnderTheVendorDomain) {
  std::string_view cal = consts::kCalibrationName;
  std::string_view dom = consts::kVendorDomain;
  // The length pins the constant, and the dot before the domain makes the calibration name a true
  // subdomain, not a name that merely ends with the same text.
  EXPECT_EQ(cal.size(), 19u);
  ASSERT_GT(cal.size(), dom.size());
  EXPECT_TRUE(cal.ends_with(dom));
  EXPECT_EQ(cal[cal.size() - dom.size() - 1], '.');
  BlockLog log;
  EXPECT_EQ(log.calibration_name(), cal);
  EXPECT_EQ(log.vendor_domain(), dom);
}

TEST(BlockLogTest, BeforeCalibrationOnlyAaaaLoopbackIsABlock) {
  BlockLog log;
  // With no learned address, the block-page A record is an ordinary answer, while the fixed IPv6
  // block address is recognised from the start and reported at once with zero held back.
  EXPECT_EQ(log.observe("ads.example.net", kTypeA, answer("ads.example.net", kTypeA, {a_rec(kBlockPage)}), 0),
            std::nullopt);
  EXPECT_EQ(log.observe("ads.example.net", kTypeAaaa, answer("ads.example.net", kTypeAaaa, {aaaa_rec(kLoopback6)}), 0),
            (Blocked{true, 0}));
  EXPECT_FALSE(log.is_block_answer(answer("x.example", kTypeA, {a_rec(kBlockPage)})));
  EXPECT_TRUE(log.is_block_answer(answer("x.example", kTypeAaaa, {aaaa_rec(kLoopback6)})));
}

TEST(BlockLogTest, CalibrationTeachesTheFirstARecord) {
  std::string cal(consts::kCalibrationName);
  BlockLog log;
  // An AAAA question for the calibration name teaches nothing, and is not reported.
  EXPECT_EQ(log.observe(cal, kTypeAaaa, answer(cal, kTypeAaaa, {aaaa_rec(kLoopback6)}), 5), std::nullopt);
  EXPECT_EQ(log.block_address, std::nullopt);
  // An A answer without an A record teaches nothing.
  EXPECT_EQ(log.observe(cal, kTypeA, answer(cal, kTypeA, {cname_rec("x.example")}), 6), std::nullopt);
  EXPECT_EQ(log.block_address, std::nullopt);
  // A CNAME followed by an A record still teaches the A record's address.
  EXPECT_EQ(log.observe(cal, kTypeA, answer(cal, kTypeA, {cname_rec("block.example"), a_rec(kBlockPage)}), 7),
            std::nullopt);
  EXPECT_EQ(log.block_address, kBlockPage);
  // The learned time is the clock value passed to that observe() call.
  EXPECT_EQ(log.block_address_learned_at, 7u);
  // A later calibration answer replaces the address.
  const A4 other = {198, 51, 100, 7};
  log.observe(cal, kTypeA, answer(cal, kTypeA, {a_rec(other)}), 9);
  EXPECT_EQ(log.block_address, other);
  EXPECT_EQ(log.block_address_learned_at, 9u);
  // Calibration lookups never enter the per-name table.
  EXPECT_EQ(log.domain_count(), 0u);
}

TEST(BlockLogTest, ReportsAreDeduplicatedForAnHour) {
  const std::string name = "ads.example.net";
  const Bytes blocked = answer(name, kTypeA, {a_rec(kBlockPage)});
  BlockLog log = calibrated();
  struct Step {
    uint64_t at;
    std::optional<Blocked> result;
  };
  // Worked trace: the sighting at t reports with 0 held back. The next three (ten minutes later,
  // one before t, one short of an hour) are only counted, so the report at t + kHour carries 3.
  // One more sighting is held, so t + 3h reports 1. A reading earlier than the last report still
  // counts as inside the hour.
  const uint64_t t = 10 * kHour;
  const std::vector<Step> steps = {
      {t, Blocked{true, 0}},
      {t + 600'000, Blocked{false, 0}},        // ten minutes later: counted, not reported
      {t - 1, Blocked{false, 0}},              // a reading before the report is within the hour
      {t + kHour - 1, Blocked{false, 0}},
      {t + kHour, Blocked{true, 3}},           // an hour after the first report
      {t + kHour + 1, Blocked{false, 0}},
      {t + 3 * kHour, Blocked{true, 1}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(log.observe(name, kTypeA, blocked, steps[i].at), steps[i].result) << "step " << i;
  }
  const DomainState* st = log.domain(name);
  ASSERT_NE(st, nullptr);
  // After a report the held-back counter restarts at zero, and the report time becomes that
  // sighting's time.
  EXPECT_EQ(st->last_logged_at, t + 3 * kHour);
  EXPECT_EQ(st->suppressed, 0u);
}

TEST(BlockLogTest, WhatIsNotABlockAnswer) {
  BlockLog log = calibrated();
  struct Case {
    std::string name;
    uint16_t qtype;
    Bytes bytes;
    const char* label;
  };
  // A block needs the learned address as the first A record, or the IPv6 block address as the
  // first AAAA, under a question of the same type. Unparseable messages, other types, and names
  // equal to or under the vendor domain are never reported.
  const std::vector<Case> cases = {
      {"a.example", kTypeA, answer("a.example", kTypeA, {a_rec({192, 0, 2, 11})}), "other A"},
      {"a.example", kTypeA, answer("a.example", kTypeA, {}), "no records"},
      {"a.example", kTypeA, answer("a.example", kTypeA, {a_rec({192, 0, 2, 11}), a_rec(kBlockPage)}),
       "block address not first"},
      {"a.example", kTypeAaaa, answer("a.example", kTypeAaaa, {aaaa_rec({0x20, 0x01, 0x0d, 0xb8})}), "other AAAA"},
      {"a.example", kTypeAaaa, answer("a.example", kTypeA, {a_rec(kBlockPage)}), "AAAA question, A record"},
      {"a.example", 16, answer("a.example", 16, {aaaa_rec(kLoopback6)}), "TXT question"},
      {"a.example", kTypeA, Bytes{1, 2, 3}, "truncated message"},
      {"a.example", kTypeA, Bytes{}, "empty message"},
      {"norvale.example", kTypeA, answer("norvale.example", kTypeA, {a_rec(kBlockPage)}), "vendor domain"},
      {"x.y.norvale.example", kTypeAaaa, answer("x.y.norvale.example", kTypeAaaa, {aaaa_rec(kLoopback6)}),
       "under the vendor domain"},
  };
  // The cases hard-code the vendor domain, so the test stops here if the constant changes.
  ASSERT_EQ(consts::kVendorDomain, "norvale.example");
  for (const Case& c : cases) {
    EXPECT_EQ(log.observe(c.name, c.qtype, c.bytes, 100), std::nullopt) << c.label;
  }
  // No rejected answer created per-name state.
  EXPECT_EQ(log.domain_count(), 0u);
  // A name that merely ends with the vendor's domain text is an ordinary name.
  EXPECT_EQ(log.observe("xnorvale.example", kTypeA, answer("xnorvale.example", kTypeA, {a_rec(kBlockPage)}), 100),
            (Blocked{true, 0}));
}

TEST(BlockLogTest, TableOf512EvictsTheLeastRecentlySeen) {
  BlockLog log = calibrated();
  const auto name = [](int i) { return "ads" + std::to_string(i) + ".example.net"; };
  const auto blocked = [](const std::string& n) { return answer(n, kTypeAaaa, {aaaa_rec(kLoopback6)}); };
  // Name i is last seen at 1,000 + i, except name 0, seen again last.
  for (int i = 0; i < 512; ++i) log.observe(name(i), kTypeAaaa, blocked(name(i)), 1'000 + i);
  log.observe(name(0), kTypeAaaa, blocked(name(0)), 5'000);
  EXPECT_EQ(log.domain_count(), 512u);

  // A name already in the table evicts nothing.
  log.observe(name(300), kTypeAaaa, blocked(name(300)), 6'000);
  EXPECT_EQ(log.domain_count(), 512u);
  EXPECT_NE(log.domain(name(1)), nullptr);

  // A new name evicts name 1, now the least recently seen.
  EXPECT_EQ(log.observe("new.example.net", kTypeAaaa, blocked("new.example.net"), 7'000), (Blocked{true, 0}));
  EXPECT_EQ(log.domain_count(), 512u);
  EXPECT_EQ(log.domain(name(1)), nullptr);
  EXPECT_NE(log.domain(name(0)), nullptr);
  EXPECT_NE(log.domain(name(2)), nullptr);
  // The evicted name starts afresh: reported again at once.
  EXPECT_EQ(log.observe(name(1), kTypeAaaa, blocked(name(1)), 7'001), (Blocked{true, 0}));
  EXPECT_EQ(log.domain(name(2)), nullptr);
}

TEST(BlockLogTest, CalibrationSchedule) {
  struct Case {
    std::optional<uint64_t> learned_at;  // none: no address learned
    std::optional<uint64_t> sent_at;
    uint64_t now;
    bool due;
    const char* label;
  };
  // Calibration is due when no address was learned or it was learned at least a day ago, unless
  // one was sent within the last hour. Timestamps later than now count as recent and never make it
  // due.
  const uint64_t t = 100 * kDay;
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, t, true, "nothing learned, nothing sent"},
      {std::nullopt, t - kHour + 1, t, false, "sent within the hour"},
      {std::nullopt, t - kHour, t, true, "sent an hour ago"},
      {std::nullopt, t + 5, t, false, "sent in the future"},
      {t - kDay + 1, std::nullopt, t, false, "learned within the day"},
      {t - kDay, std::nullopt, t, true, "learned a day ago"},
      {t - kDay, t - 1, t, false, "a day old but sent just now"},
      {t + 5, std::nullopt, t, false, "learned in the future"},
  };
  for (const Case& c : cases) {
    BlockLog log;
    // Fields are set directly, so the schedule is tested without any DNS traffic.
    if (c.learned_at) {
      log.block_address = kBlockPage;
      log.block_address_learned_at = *c.learned_at;
    }
    log.calibration_sent_at = c.sent_at;
    EXPECT_EQ(log.calibration_due(c.now), c.due) << c.label;
  }
}

}  // namespace
}  // namespace norvale::blocklog
