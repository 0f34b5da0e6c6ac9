// The cache-hit road through the binding against the same road through the C++ API, in one
// run: one tunnel query packet lowered into a core buffer, passed to the submit export,
// answered from the engine's cache, written back through the callback table's write_packet and
// lifted for the application's delegate — against Core::submit_packet with a C++ delegate.
// Batches of the two alternate, so both see the same machine state; the counters give each
// road's median wall time per packet over its batches and their ratio (binding_over_cpp; the
// goal is below 1.3), and the same ratio of the calling thread's CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include "api.h"
#include "bench_support.h"
#include "binding.h"
#include "dns.h"
#include "norvale_core/core.h"
#include "support/eventually.h"
#include "support/scripted_transport.h"
#include "support/stand_ins.h"

namespace {

using namespace norvale;

class CountingHost final : public testing::QuietHost {
 public:
  std::atomic<uint64_t> written{0};
  void write_packet(const Bytes&) override { written.fetch_add(1, std::memory_order_relaxed); }
};

class CountingShellDelegate final : public bindings::ShellDelegate {
 public:
  std::atomic<uint64_t> written{0};
  void writePacket(bindings::Bytes) override { written.fetch_add(1, std::memory_order_relaxed); }
  bool protectSocket(int32_t) override { return false; }
  bindings::Bytes signTls(bindings::Bytes, bindings::SigScheme) override { return {}; }
  void requestRevalidation(std::string) override {}
  void rebuildTun() override {}
  void restartService() override {}
  void applyState(bindings::ProtectionState) override {}
  void emitEvent(bindings::TelemetryEvent) override {}
  void persist(std::string, bindings::Bytes) override {}
  std::optional<bindings::Bytes> load(std::string) override { return std::nullopt; }
  bindings::Bytes generateKeypair() override { return {}; }
  bool installIdentity(bindings::Bytes) override { return false; }
  bool deleteIdentity() override { return false; }
};

// A core whose transports answer every query at once, on a still clock (the cached answer stays
// fresh however long the run takes) and with loopback public resolvers.
Core answering_core(CoreConfig config, SharedDelegate delegate) {
  api::CoreHooks hooks;
  hooks.clock = std::make_shared<clock::SimClock>(1'000'000);
  testing::ScriptedSet set;
  for (auto* script : {set.doq.get(), set.doh.get(), set.udp.get()}) {
    script->set_on_send([](testing::Script& s, const testing::SentQuery& q) {
      if (auto a = dns::build_a_response(q.query, 300, {192, 0, 2, 1})) s.answer(q.id, std::move(*a));
    });
  }
  set.install(hooks);
  CoreSettings settings;
  settings.public_resolvers = {"127.0.0.1:9"};
  return api::make_core(std::move(config), std::move(delegate), std::move(settings), std::move(hooks));
}

void BM_BindingVsCppCacheHitPacket(benchmark::State& state) {
  const Bytes packet = bench::typical_query_packet();

  auto host = std::make_shared<CountingHost>();
  Core cpp = answering_core(CoreConfig{}, host);
  binding::set_core_factory(answering_core);
  auto delegate = std::make_shared<CountingShellDelegate>();
  auto bound = std::make_unique<bindings::Core>(
      bindings::CoreConfig{{}, "", {}, "", bindings::Platform::macos, {}, "", "", "", "", false}, delegate);
  binding::set_core_factory({});

  // Fill both caches: the first query of each is answered by the driver.
  cpp.submit_packet(packet);
  bound->submitPacket(packet);
  if (!testing::eventually([&] { return host->written.load() == 1 && delegate->written.load() == 1; })) {
    state.SkipWithError("the first queries were never answered");
  }

  // Per batch of each road, its wall time and the CPU time of the calling thread (the driver
  // threads' work not included); medians, which a preempted batch cannot move. The roads take
  // turns at going first.
  constexpr int kBatch = 64;
  struct Road {
    std::vector<double> wall_ns, cpu_ns;
  } cpp_road, binding_road;
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto run = [&](Road& road, auto&& submit) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_now();
    for (int i = 0; i < kBatch; ++i) submit();
    road.cpu_ns.push_back((cpu_now() - cpu0) / kBatch);
    road.wall_ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall0).count() /
                           kBatch);
  };
  auto run_cpp = [&] { run(cpp_road, [&] { cpp.submit_packet(packet); }); };
  auto run_binding = [&] { run(binding_road, [&] { bound->submitPacket(packet); }); };
  bool cpp_first = true;
  for (auto _ : state) {
    if (cpp_first) {
      run_cpp();
      run_binding();
    } else {
      run_binding();
      run_cpp();
    }
    cpp_first = !cpp_first;
  }
  const uint64_t packets = static_cast<uint64_t>(state.iterations()) * kBatch;
  if (host->written.load() != packets + 1 || delegate->written.load() != packets + 1) {
    state.SkipWithError("a query missed the cache");
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double cpp_wall = median(cpp_road.wall_ns), binding_wall = median(binding_road.wall_ns);
  const double cpp_cpu = median(cpp_road.cpu_ns), binding_cpu = median(binding_road.cpu_ns);
  state.counters["cpp_ns"] = cpp_wall;
  state.counters["binding_ns"] = binding_wall;
  state.counters["binding_over_cpp"] = binding_wall / cpp_wall;
  state.counters["cpu_binding_over_cpp"] = binding_cpu / cpp_cpu;
  state.SetItemsProcessed(static_cast<int64_t>(packets) * 2);

  cpp.shutdown();
  bound->shutdown();
}
BENCHMARK(BM_BindingVsCppCacheHitPacket)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
