#include "ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "clock.h"

namespace norvale::ranking {
namespace {

constexpr auto Doq = TransportKind::Doq;
constexpr auto Doh = TransportKind::Doh;
constexpr auto Udp = TransportKind::Udp;

StatsMap fresh_map() {
  StatsMap m;
  for (auto k : kAllTransportKinds) m.emplace(k, TransportStats(k));
  return m;
}

TEST(LatencyWindowTest, P95RankOfSortedSamples) {
  struct Case {
    uint32_t n;
    uint32_t expected;  // samples are 1..n in shuffled order
  };
  const Case cases[] = {{1, 1}, {2, 2}, {19, 19}, {20, 19}, {21, 20}, {40, 38}, {50, 48}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    std::vector<uint32_t> v(c.n);
    std::iota(v.begin(), v.end(), 1u);
    std::shuffle(v.begin(), v.end(), rng);
    LatencyWindowStats w;
    for (auto s : v) w.add(s);
    EXPECT_EQ(w.p95(), c.expected) << "n=" << c.n;
  }
  EXPECT_EQ(LatencyWindowStats{}.p95(), std::nullopt);
}

TEST(LatencyWindowTest, KeepsTheLastFiftyInArrivalOrder) {
  LatencyWindowStats w;
  for (uint32_t i = 1; i <= 51; ++i) w.add(i);
  auto s = w.samples();
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.front(), 2u);
  EXPECT_EQ(s.back(), 51u);
  // Wrap the ring several times: still the newest 50, oldest first.
  for (uint32_t i = 52; i <= 175; ++i) w.add(i);
  s = w.samples();
  ASSERT_EQ(s.size(), 50u);
  EXPECT_EQ(s.front(), 126u);
  EXPECT_EQ(s.back(), 175u);
  EXPECT_EQ(w.p95(), 173u);
}

TEST(TransportStatsTest, FreshRecord) {
  TransportStats s(Doh);
  EXPECT_EQ(s.kind, Doh);
  EXPECT_EQ(s.rank("net"), Rank(false, 0, 250));
  EXPECT_TRUE(s.may_dial(0));
  EXPECT_EQ(s.export_p95(), "");
  auto m = fresh_map();
  EXPECT_EQ(plan_order(m, "net"), (std::array{Doq, Doh}));
  EXPECT_EQ(stagger_ms(m, Doq, "net"), 250u);
}

// Failures a second apart: the first only counts, the second cools and trips, the third demotes
// and pushes the cool-down on without tripping again.
TEST(TransportStatsTest, HardFailureTimeline) {
  clock::SimClock clk(1'000);
  TransportStats s(Doq);

  EXPECT_EQ(s.record_hard_failure(clk.now_ms()), (HardFailureOutcome{false, false}));
  EXPECT_EQ(s.consec_fail, 1u);
  EXPECT_EQ(s.hard_failures, 1u);
  EXPECT_EQ(s.cooldown_until_ms, 0u);
  EXPECT_FALSE(s.breaker_opened_at_ms);
  EXPECT_TRUE(s.may_dial(clk.now_ms()));
  s.note_attempt_sent(clk.now_ms());  // one failure is not a streak yet
  EXPECT_EQ(s.cooldown_until_ms, 0u);

  clk.advance(1'000);
  EXPECT_EQ(s.record_hard_failure(clk.now_ms()), (HardFailureOutcome{true, false}));
  EXPECT_EQ(s.cooldown_until_ms, 32'000u);
  EXPECT_EQ(s.breaker_opened_at_ms, 2'000u);
  EXPECT_EQ(s.breaker_trips, 1u);
  EXPECT_FALSE(s.demoted);
  EXPECT_FALSE(s.may_dial(clk.now_ms()));

  clk.advance(1'000);
  EXPECT_EQ(s.record_hard_failure(clk.now_ms()), (HardFailureOutcome{false, false}));
  EXPECT_TRUE(s.demoted);
  EXPECT_EQ(s.cooldown_until_ms, 33'000u);
  EXPECT_EQ(s.breaker_opened_at_ms, 2'000u);
  EXPECT_EQ(s.breaker_trips, 1u);
  EXPECT_EQ(s.rank("net"), Rank(true, 3, 250));

  EXPECT_FALSE(s.may_dial(32'999));
  EXPECT_TRUE(s.may_dial(33'000));

  // Still being tried while failing: each send keeps it cooling.
  clk.set(40'000);
  s.note_attempt_sent(clk.now_ms());
  EXPECT_EQ(s.cooldown_until_ms, 70'000u);
  s.note_attempt_sent(10'000);  // an older time never shortens it
  EXPECT_EQ(s.cooldown_until_ms, 70'000u);
}

TEST(TransportStatsTest, BreakerGraceEndsAfterThirtySeconds) {
  TransportStats s(Doh);
  s.record_hard_failure(0);
  s.record_hard_failure(1'000);  // trip 1
  EXPECT_EQ(s.record_hard_failure(30'999), (HardFailureOutcome{false, false}));
  EXPECT_EQ(s.breaker_trips, 1u);
  EXPECT_EQ(s.cooldown_until_ms, 60'999u);
  EXPECT_EQ(s.record_hard_failure(31'000), (HardFailureOutcome{false, false}));
  EXPECT_EQ(s.breaker_trips, 2u);
  EXPECT_EQ(s.breaker_opened_at_ms, 31'000u);
  // A time before the last trip counts as no time elapsed: still in grace.
  s.record_hard_failure(500);
  EXPECT_EQ(s.breaker_trips, 2u);
}

// Five trips 30 s apart without a success engage the five-minute kill switch; a success clears it.
TEST(TransportStatsTest, KillSwitchTimeline) {
  clock::SimClock clk(0);
  TransportStats s(Doq);
  s.record_hard_failure(clk.now_ms());
  clk.advance(1'000);

  for (uint32_t trip = 1; trip <= 5; ++trip) {
    auto out = s.record_hard_failure(clk.now_ms());
    EXPECT_EQ(s.breaker_trips, trip);
    EXPECT_TRUE(out.cooldown_opened) << "trip " << trip;
    EXPECT_EQ(out.killswitch_opened, trip == 5) << "trip " << trip;
    if (trip < 5) {
      EXPECT_EQ(s.killswitch_until_ms, 0u);
      clk.advance(30'000);
    }
  }
  EXPECT_EQ(clk.now_ms(), 121'000u);
  EXPECT_EQ(s.killswitch_until_ms, 421'000u);
  EXPECT_FALSE(s.may_dial(420'999));
  EXPECT_TRUE(s.may_dial(421'000));

  // A sixth trip while the switch is still on extends it but does not open it again.
  clk.advance(30'000);
  auto out = s.record_hard_failure(clk.now_ms());
  EXPECT_EQ(s.breaker_trips, 6u);
  EXPECT_EQ(s.killswitch_until_ms, 451'000u);
  EXPECT_FALSE(out.killswitch_opened);

  // After it ran out, the next trip opens it again.
  clk.set(500'000);
  out = s.record_hard_failure(clk.now_ms());
  EXPECT_TRUE(out.killswitch_opened);
  EXPECT_EQ(s.killswitch_until_ms, 800'000u);

  clk.advance(5);
  s.record_success("net", 42, clk.now_ms());
  EXPECT_TRUE(s.may_dial(clk.now_ms()));
  EXPECT_EQ(s.killswitch_until_ms, 0u);
  EXPECT_EQ(s.cooldown_until_ms, 0u);
  EXPECT_EQ(s.consec_fail, 0u);
  EXPECT_EQ(s.breaker_trips, 0u);
  EXPECT_FALSE(s.demoted);
  EXPECT_FALSE(s.breaker_opened_at_ms);
  EXPECT_EQ(s.last_success_at_ms, 500'005u);
  EXPECT_EQ(s.successes, 1u);
  EXPECT_EQ(s.hard_failures, 8u);
  EXPECT_EQ(s.p95("net"), 42u);

  // The failure run starts over: one failure after the success only counts.
  EXPECT_EQ(s.record_hard_failure(clk.now_ms()), (HardFailureOutcome{false, false}));
  EXPECT_EQ(s.breaker_trips, 0u);
}

TEST(TransportStatsTest, TimesNearTheEndOfTheClockSaturate) {
  TransportStats s(Doq);
  const uint64_t end = UINT64_MAX - 10;
  s.record_hard_failure(end);
  for (int i = 0; i < 4; ++i) s.record_hard_failure(end);
  EXPECT_EQ(s.cooldown_until_ms, UINT64_MAX);
  s.note_attempt_sent(end);
  EXPECT_EQ(s.cooldown_until_ms, UINT64_MAX);
}

TEST(TransportStatsTest, ExportSortsWholeItemsByBytes) {
  TransportStats s(Doq);
  s.record_success("b", 40, 1);
  s.record_success("a", 300, 2);
  EXPECT_EQ(s.export_p95(), "a=300,b=40");
  // "-" sorts before "=", so "a-x=7" comes before "a=300" although "a" < "a-x".
  s.record_success("a-x", 7, 3);
  EXPECT_EQ(s.export_p95(), "a-x=7,a=300,b=40");
}

TEST(TransportStatsTest, SeedAddsOneClampedSample) {
  TransportStats s(Doh);
  s.seed_p95("big", uint64_t{1} << 40);
  EXPECT_EQ(s.p95("big"), 4'294'967'295u);
  s.seed_p95("net", 80);
  s.seed_p95("net", 20);
  EXPECT_EQ(s.windows.at("net").samples(), (std::vector<uint32_t>{80, 20}));
  EXPECT_EQ(s.p95("other"), std::nullopt);
}

TEST(PlanTest, StaggerClampsTheFirstKindsP95) {
  auto m = fresh_map();
  struct Case {
    uint32_t p95;
    uint64_t stagger;
  };
  for (const Case c : {Case{40, 150}, Case{900, 600}, Case{420, 420}, Case{150, 150}, Case{600, 600}}) {
    m.at(Doq).windows.clear();
    m.at(Doq).seed_p95("net", c.p95);
    EXPECT_EQ(stagger_ms(m, Doq, "net"), c.stagger) << c.p95;
    EXPECT_EQ(stagger_ms(m, Doq, "elsewhere"), 250u);
    EXPECT_EQ(stagger_ms(m, Doh, "net"), 250u);
  }
}

TEST(PlanTest, OrderFollowsRank) {
  struct Case {
    const char* name;
    uint32_t doq_p95, doh_p95;
    uint32_t doq_fails, doh_fails;
    std::array<TransportKind, 2> expected;
  };
  const Case cases[] = {
      {"faster doh first", 120, 80, 0, 0, {Doh, Doq}},
      {"tie keeps doq first", 100, 100, 0, 0, {Doq, Doh}},
      {"faster doq", 80, 120, 0, 0, {Doq, Doh}},
      {"one failure outweighs latency", 900, 10, 0, 1, {Doq, Doh}},
      {"fewer failures win", 10, 900, 2, 1, {Doh, Doq}},
      {"demoted doh never first", 5000, 1, 0, 3, {Doq, Doh}},
      {"both demoted, fewer failures", 10, 900, 4, 3, {Doh, Doq}},
  };
  for (const auto& c : cases) {
    auto m = fresh_map();
    m.at(Doq).seed_p95("net", c.doq_p95);
    m.at(Doh).seed_p95("net", c.doh_p95);
    for (uint32_t i = 0; i < c.doq_fails; ++i) m.at(Doq).record_hard_failure(i);
    for (uint32_t i = 0; i < c.doh_fails; ++i) m.at(Doh).record_hard_failure(i);
    EXPECT_EQ(plan_order(m, "net"), c.expected) << c.name;
  }

  // Latency counts per network: a fast Doh elsewhere does not help here.
  auto m = fresh_map();
  m.at(Doh).seed_p95("elsewhere", 10);
  EXPECT_EQ(plan_order(m, "net"), (std::array{Doq, Doh}));
  EXPECT_EQ(plan_order(m, "elsewhere"), (std::array{Doh, Doq}));
}

TEST(PlanDeathTest, MissingKindStopsTheProcess) {
  StatsMap m;
  m.emplace(Doq, TransportStats(Doq));
  m.emplace(Udp, TransportStats(Udp));
  EXPECT_DEATH(plan_order(m, "net"), "no entry found for key");
  EXPECT_DEATH(stagger_ms(m, Doh, "net"), "no entry found for key");
}

TEST(PersistedP95Test, KeysAndParsing) {
  EXPECT_EQ(p95_key(Doq), "p95.doq");
  EXPECT_EQ(p95_key(Doh), "p95.doh");
  EXPECT_EQ(p95_key(Udp), "p95.udp");

  using Items = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(parse_p95_text("a=10,b=x,c,=5,d=+7"), (Items{{"a", 10}, {"", 5}, {"d", 7}}));
  EXPECT_EQ(parse_p95_text("e=,f=+,g=-1,h=18446744073709551616,i=18446744073709551615, j=1,k=1=2,l= 3"),
            (Items{{"i", 18446744073709551615u}, {" j", 1}}));
  EXPECT_EQ(parse_p95_text("w:x=1=2"), Items{});
  EXPECT_EQ(parse_p95_text("wifi|\xC3\xA9=12"), (Items{{"wifi|\xC3\xA9", 12}}));
  EXPECT_EQ(parse_p95_text("a=1,b=\xFF" "2"), Items{});  // not UTF-8: nothing
  EXPECT_EQ(parse_p95_text(""), Items{});
  EXPECT_EQ(parse_p95_text(",,"), Items{});
}

TEST(PersistedP95Test, RoundTripSeedsOneSamplePerNetwork) {
  TransportStats before(Doq);
  for (uint32_t i = 1; i <= 20; ++i) before.record_success("home", i * 10, i);
  before.record_success("cafe", 33, 30);
  const std::string text = before.export_p95();
  EXPECT_EQ(text, "cafe=33,home=190");

  TransportStats after(Doq);
  for (const auto& [fp, v] : parse_p95_text(text)) after.seed_p95(fp, v);
  EXPECT_EQ(after.export_p95(), text);
  EXPECT_EQ(after.windows.at("home").size(), 1u);
}

TEST(PersistedP95Test, OnlyWhatReadsBackAsItselfIsWritten) {
  // Fingerprints come from the host's network names: any text at all.
  TransportStats before(Doq);
  before.record_success("home|wlan0", 50, 1);
  before.record_success("caf\xC3\xA9|en0", 60, 2);
  before.record_success("guest,2|wlan0", 70, 3);  // would reload as two items
  before.record_success("a=b|en0", 80, 4);        // would reload as the network "a"
  before.record_success("bad\xFF|en0", 90, 5);    // would make the whole text unreadable
  const std::string text = before.export_p95();

  TransportStats after(Doq);
  for (const auto& [fp, v] : parse_p95_text(text)) after.seed_p95(fp, v);
  EXPECT_EQ(after.export_p95(), text);
  EXPECT_EQ(after.p95("home|wlan0"), 50u);
  EXPECT_EQ(after.p95("caf\xC3\xA9|en0"), 60u);
  EXPECT_EQ(after.windows.size(), 2u) << text;
}

TEST(PersistedP95Test, TheTextIsBoundedBothWays) {
  // A stored value past the bound is not read at all, however well-formed.
  std::string huge;
  for (int n = 0; huge.size() <= kMaxP95TextBytes; ++n) huge += "net" + std::to_string(n) + "=1,";
  EXPECT_TRUE(parse_p95_text(huge).empty());
  EXPECT_FALSE(parse_p95_text(huge.substr(0, huge.rfind(',', kMaxP95TextBytes))).empty());

  // Thousands of networks: what is written stays within the bound and reads back as written.
  TransportStats s(Doq);
  for (uint32_t i = 0; i < 5'000; ++i) s.record_success("network-" + std::to_string(i) + "|wlan0", 10 + i % 90, i);
  const std::string text = s.export_p95();
  EXPECT_LE(text.size(), kMaxP95TextBytes);
  EXPECT_GT(text.size(), kMaxP95TextBytes - 64);
  TransportStats after(Doq);
  for (const auto& [fp, v] : parse_p95_text(text)) after.seed_p95(fp, v);
  EXPECT_EQ(after.export_p95(), text);
}

}  // namespace
}  // namespace norvale::ranking
