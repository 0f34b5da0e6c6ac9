// The cache-hit road through the core object: one tunnel query packet into
// Core::submit_packet, classified, answered from the engine's cache and written back as a reply
// packet through ShellDelegate::write_packet, all inside the call (the driver thread runs as in
// production). The cache is filled once by a stand-in transport that answers at once. Three
// pictures: one host thread; several host threads submitting at once (how the road scales with
// cores, the core's one lock being shared); one host thread while 1,000 races wait upstream, so
// that each tick the host calls cause walks them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api.h"
#include "bench_support.h"
#include "dns.h"
#include "support/stand_ins.h"
#include "support/tunnel_packet.h"

namespace {

using namespace norvale;

constexpr const char* kCachedName = "www.example.com";  // the name of the typical query

// Answers queries for the typical query's name at once with one A record; leaves every other
// query waiting for ever.
class AnsweringTransport final : public testing::IdleTransport {
 public:
  using IdleTransport::IdleTransport;
  void send(uint64_t id, Bytes query, uint64_t) override {
    const auto q = dns::parse_question(query);
    if (!q || q->name != kCachedName) return;
    if (auto a = dns::build_a_response(query, 300, {192, 0, 2, 1})) {
      events_.push_back(TransportEvent::answer(id, std::move(*a)));
    }
  }
  std::vector<TransportEvent> poll(uint64_t) override { return std::exchange(events_, {}); }

 private:
  std::vector<TransportEvent> events_;
};

// Counts written packets; every other callback is a refusal.
class CountingHost final : public testing::QuietHost {
 public:
  std::atomic<uint64_t> written{0};
  std::atomic<size_t> last_size{0};
  void write_packet(const Bytes& p) override {
    last_size.store(p.size(), std::memory_order_relaxed);
    written.fetch_add(1, std::memory_order_relaxed);
  }
};

// A core over the answering stand-ins with the typical query's answer cached, and `pending`
// other queries waiting upstream.
struct CachedCore {
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  Core core;
  const Bytes packet = bench::typical_query_packet();
  bool filled = false;

  explicit CachedCore(size_t pending) : core(make(host)) {
    // Fill the cache: the first query races the stand-in and is answered by the driver.
    core.submit_packet(packet);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (host->written.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    filled = host->written.load() != 0;
    for (size_t i = 0; i < pending; ++i) {
      core.submit_packet(testing::udp_packet(
          testing::endpoint("192.168.1.20", static_cast<uint16_t>(20000 + i % 20000)),
          testing::endpoint("10.255.255.254", 53),
          dns::build_query(static_cast<uint16_t>(i), "pending" + std::to_string(i) + ".example", 1)));
    }
  }
  ~CachedCore() { core.shutdown(); }

  static Core make(const std::shared_ptr<CountingHost>& host) {
    api::CoreHooks hooks;
    // A still clock keeps the cached answer fresh and the pending races waiting, however long
    // the run takes.
    hooks.clock = std::make_shared<clock::SimClock>(1'000'000);
    hooks.encrypted = [](const CoreConfig&, SharedDelegate, channel::WakeSender) {
      std::vector<std::unique_ptr<Transport>> out;
      out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Doq));
      out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Doh));
      return out;
    };
    hooks.udp = [](const CoreConfig&, SharedDelegate, channel::WakeSender) {
      std::vector<std::unique_ptr<Transport>> out;
      out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Udp));
      return out;
    };
    return api::make_core(CoreConfig{}, host, CoreSettings{}, std::move(hooks));
  }
};



// Shared by the threads of one run: made by the first thread before the timed loop and
// released by it after (the loop's start and end hold every thread).
std::unique_ptr<CachedCore> g_road;
uint64_t g_written_before = 0;

void run_road(benchmark::State& state, size_t pending) {
  if (state.thread_index() == 0) {
    g_road = std::make_unique<CachedCore>(pending);
    g_written_before = g_road->host->written.load();
    if (!g_road->filled) state.SkipWithError("the first query was never answered");
  }
  for (auto _ : state) g_road->core.submit_packet(g_road->packet);
  if (state.thread_index() != 0) return;
  // Every thread has left the loop: each submitted query must have been answered from the
  // cache, during its own call.
  const uint64_t written = g_road->host->written.load() - g_written_before;
  if (written < static_cast<uint64_t>(state.iterations())) state.SkipWithError("a query missed the cache");
  state.counters["reply_bytes"] = static_cast<double>(g_road->host->last_size.load());
  g_road.reset();
}

void BM_CoreCacheHitPacketToPacket(benchmark::State& state) { run_road(state, 0); }
BENCHMARK(BM_CoreCacheHitPacketToPacket)->Repetitions(5)->ReportAggregatesOnly(true);
// Per-thread time: the cost of one query on a host thread while the others submit too.
BENCHMARK(BM_CoreCacheHitPacketToPacket)->ThreadRange(2, 8)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CoreCacheHitUnderPendingRaces(benchmark::State& state) { run_road(state, static_cast<size_t>(state.range(0))); }
BENCHMARK(BM_CoreCacheHitUnderPendingRaces)->ArgName("pending")->Arg(1'000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
