// The engine under a flood of queries: whatever mix of answers, failures, silence, fallen-open
// floor forwards and plain replies it meets, once the clock has passed every deadline nothing
// is left outstanding and every client has been answered exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api.h"
#include "dns.h"
#include "support/dns_table.h"
#include "support/engine_harness.h"
#include "support/tunnel_packet.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::Script;
using testing::SentQuery;

constexpr uint64_t T0 = 10'000;
constexpr int kQueries = 100'000;
constexpr int kBatches = 50;
constexpr uint64_t kBatchSpacingMs = 100;

struct Flood : EngineHarness {
  // Once set, the transports answer nothing: the engine falls open and races the floor.
  std::shared_ptr<bool> silent = std::make_shared<bool>(false);
  std::vector<uint64_t> clients;
  std::unordered_map<uint64_t, int> answered;  // client id -> answers received
  std::vector<EngineOut::PlainForward> forwards_out;
  uint64_t plain_replies = 0;
  uint64_t forwards_seen = 0;

  Flood() {
    set_path({"192.168.1.1"});
    tick_at(T0);
    // Each transport answers some sends at once, fails some and leaves the rest unanswered.
    doq().set_on_send([silent = silent](Script& s, const SentQuery& q) {
      if (*silent) return;
      if (q.id % 4 == 0) s.answer(q.id, EngineHarness::answer_a(q.query));
      if (q.id % 4 == 1) s.fail(q.id, TransportErrorClass::Timeout);
    });
    doh().set_on_send([silent = silent](Script& s, const SentQuery& q) {
      if (*silent) return;
      if (q.id % 3 == 0) s.answer(q.id, EngineHarness::answer_a(q.query, {10, 1, 2, 3}));
      if (q.id % 3 == 1) s.fail(q.id, TransportErrorClass::Cert);
    });
    udp().set_on_send([silent = silent](Script& s, const SentQuery& q) {
      if (*silent) return;
      if (q.id % 5 == 0) s.answer(q.id, EngineHarness::nxdomain(q.query));
    });
  }

  void collect(std::vector<EngineOut> out) {
    for (auto& item : out) {
      if (const auto* a = item.as_answer())
        ++answered[a->id];
      else if (const auto* f = item.as_plain_forward())
        forwards_out.push_back(*f), ++forwards_seen;
    }
  }

  // Plays the core's plain workers: some forwards get a reply (an address, a denial from a
  // public resolver, a reply that does not match), the rest get none.
  void serve_forwards() {
    auto batch = std::move(forwards_out);
    forwards_out.clear();
    for (const auto& f : batch) {
      switch (f.id % 5) {
        case 0:
          engine->on_plain_response_from(f.id, EngineHarness::answer_a(f.query, {10, 0, 0, 7}),
                                         std::string("192.168.1.1"));
          break;
        case 1:
          engine->on_plain_response_from(f.id, EngineHarness::nxdomain(f.query), std::string("8.8.8.8"));
          break;
        case 2:
          engine->on_plain_response_from(f.id, Bytes{0, 0, 0x81, 0x80}, std::string("8.8.8.8"));
          break;
        default:
          continue;
      }
      ++plain_replies;
      collect(take());
    }
  }

  void step(uint64_t ms) {
    advance(ms);
    collect(tick());
    serve_forwards();
  }

  void flood(const std::function<std::string(int)>& name_of) {
    for (int b = 0; b < kBatches; ++b) {
      if (b == kBatches / 2) *silent = true;
      for (int i = b * (kQueries / kBatches); i < (b + 1) * (kQueries / kBatches); ++i) {
        const uint16_t qtype = i % 3 == 0 ? 28 : 1;
        clients.push_back(submit(name_of(i), static_cast<uint16_t>(i), qtype));
      }
      collect(take());
      serve_forwards();
      step(kBatchSpacingMs);
    }
    // Past every deadline: races (2 s), plain forwards (2 s), orphans (3 s).
    for (int i = 0; i < 20; ++i) step(500);
  }

  void expect_settled() {
    const auto& s = st();
    EXPECT_TRUE(s.races.by_id.empty()) << s.races.by_id.size();
    EXPECT_TRUE(s.races.index.empty()) << s.races.index.size();
    EXPECT_TRUE(s.races.timers.empty()) << s.races.timers.size();
    EXPECT_TRUE(s.races.attempt_owner.empty()) << s.races.attempt_owner.size();
    EXPECT_TRUE(s.races.orphans.empty()) << s.races.orphans.size();
    EXPECT_TRUE(s.plain.pending.empty()) << s.plain.pending.size();
    EXPECT_LE(s.plain.index.size(), 256u);  // stale entries wait for the next prune
    const auto due = engine->next_deadline_ms(now());
    EXPECT_FALSE(due && *due <= now()) << "work left at " << *due;

    size_t missing = 0, repeated = 0;
    for (uint64_t id : clients) {
      auto it = answered.find(id);
      if (it == answered.end())
        ++missing;
      else if (it->second != 1)
        ++repeated;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
    // Anything else answered is one of the engine's own probes, answered at most once.
    for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << id;
  }
};

TEST(EngineFlood, DistinctNamesLeaveNothingBehind) {
  Flood h;
  h.flood([](int i) { return i % 50 == 7 ? "h" + std::to_string(i) + ".lan" : "n" + std::to_string(i) + ".flood.example"; });
  ASSERT_EQ(h.clients.size(), static_cast<size_t>(kQueries));
  h.expect_settled();
  // The mix reached the paths it was meant to reach.
  EXPECT_GT(h.forwards_seen, static_cast<uint64_t>(kQueries / 50));  // local names and floor forwards
  EXPECT_GT(h.plain_replies, 0u);
  EXPECT_LE(h.st().cache.size(), kCacheCapacity);
}

TEST(EngineFlood, RepeatedNamesLeaveNothingBehind) {
  Flood h;
  h.flood([](int i) { return "r" + std::to_string(i % 64) + ".flood.example"; });
  h.expect_settled();
}

// The same through the core object: its driver thread ticks the engine and its dispatch keeps
// a tunnel flow per query until the answer goes back into the tunnel.
struct CoreFlood {
  clock::SimClock clock{1'000'000};
  std::shared_ptr<testing::RecordingDelegate> delegate = std::make_shared<testing::RecordingDelegate>();
  testing::ScriptedSet scripts;
  Core core;

  CoreFlood() : core(make()) {}
  ~CoreFlood() { core.shutdown(); }

  Core make() {
    // Some sends are answered at once; the rest are never answered.
    scripts.doq->set_on_send([](Script& s, const SentQuery& q) {
      if (q.id % 4 == 0) s.answer(q.id, EngineHarness::answer_a(q.query));
    });
    api::CoreHooks hooks;
    hooks.clock = std::make_shared<clock::SimClock>(clock);
    scripts.install(hooks);
    return api::make_core(CoreConfig{}, delegate, CoreSettings{}, std::move(hooks));
  }

  template <typename F>
  auto with_inner(F&& f) {
    return api::CoreAccess::with_inner(core, std::forward<F>(f));
  }

  // Moves the clock on and waits for a driver tick that saw the new time.
  bool step(uint64_t ms) {
    clock.advance(ms);
    const uint64_t before = core.driver_tick_count();
    api::CoreAccess::wake(core);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (core.driver_tick_count() <= before) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST(EngineFlood, TheCoreKeepsNoTunnelFlowOnceEveryQueryIsAnswered) {
  constexpr int kCoreQueries = 20'000;
  CoreFlood f;
  const auto dns = testing::endpoint("10.255.255.254", 53);
  for (int i = 0; i < kCoreQueries; ++i) {
    const auto src = testing::endpoint(i % 2 ? "10.0.0.2" : "fd00::2", static_cast<uint16_t>(20'000 + i / 2));
    const auto dst = i % 2 ? dns : testing::endpoint("fd00::ff:fe", 53);
    f.core.submit_packet(testing::udp_packet(
        src, dst, testing::dns_query(static_cast<uint16_t>(i), "c" + std::to_string(i) + ".flood.example", 1)));
    if (i % 2'000 == 1'999) {
      ASSERT_TRUE(f.step(100));
    }
  }
  EXPECT_GT(f.with_inner([](api::Inner& inner) { return inner.flows.size(); }), 0u);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(f.step(500));

  // A tick may have been under way while the clock moved: wake the driver until one has run
  // on the final time.
  auto settled = [&] {
    return f.with_inner([&](api::Inner& inner) {
      const auto& s = EngineInspector::state(inner.engine);
      return inner.flows.size() == 0 && s.races.by_id.empty() && s.races.attempt_owner.empty() && s.races.orphans.empty() &&
             s.plain.pending.empty();
    });
  };
  for (int i = 0; i < 100 && !settled(); ++i) ASSERT_TRUE(f.step(0));
  EXPECT_TRUE(settled());
  // One reply packet per query, each to its own client.
  const auto packets = f.delegate->packets();
  EXPECT_EQ(packets.size(), static_cast<size_t>(kCoreQueries));
  std::set<std::pair<bool, uint16_t>> seen;
  for (const auto& p : packets) {
    auto reply = testing::read_udp_packet(p);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(seen.emplace(reply->dst.v6, reply->dst.port).second) << reply->dst.port;
  }
}

}  // namespace
}  // namespace norvale
