// The cache-hit road through the core object: one tunnel query packet into
// Core::submit_packet, classified, answered from the engine's cache and written back as a reply
// packet through ShellDelegate::write_packet, all inside the call (the driver thread runs as in
// production). The cache is filled once by a stand-in transport that answers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api.h"
#include "bench_support.h"
#include "dns.h"
#include "support/stand_ins.h"

namespace {

using namespace norvale;

// Answers every query at once with one A record.
class AnsweringTransport final : public testing::IdleTransport {
 public:
  using IdleTransport::IdleTransport;
  void send(uint64_t id, Bytes query, uint64_t) override {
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

void BM_CoreCacheHitPacketToPacket(benchmark::State& state) {
  auto host = std::make_shared<CountingHost>();
  api::CoreHooks hooks;
  // A still clock keeps the cached answer fresh however long the run takes.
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
  Core core = api::make_core(CoreConfig{}, host, CoreSettings{}, std::move(hooks));
  const Bytes packet = bench::typical_query_packet();

  // Fill the cache: the first query races the stand-in and is answered by the driver.
  core.submit_packet(packet);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host->written.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (host->written.load() == 0) {
    state.SkipWithError("the first query was never answered");
    core.shutdown();
    return;
  }

  uint64_t before = host->written.load();
  for (auto _ : state) core.submit_packet(packet);
  if (host->written.load() - before != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a query missed the cache");
  state.counters["reply_bytes"] = static_cast<double>(host->last_size.load());
  core.shutdown();
}
BENCHMARK(BM_CoreCacheHitPacketToPacket)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
