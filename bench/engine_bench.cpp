// The engine's periodic cost with many questions in flight: one tick (poll, due races, plain
// forwards and orphans, probes, projection) plus next_deadline_ms, with 1,000 and 10,000
// outstanding races. The steady cases have nothing due, as the driver sees it between
// wake-ups (one or both encrypted attempts out); the wave cases time the tick in which every
// race is due at once: the soft deadline (orphans and plain UDP fallbacks) or the race deadline
// (SERVFAIL for every client).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "dns.h"
#include "engine.h"
#include "support/stand_ins.h"

namespace {

using namespace norvale;

constexpr uint64_t kStart = 1'000'000;

struct Setup {
  clock::SimClock clock{kStart};
  std::unique_ptr<Engine> engine;

  Setup(int races, bool both_attempts) {
    std::vector<std::unique_ptr<Transport>> transports;
    // Their results never come: the races stay outstanding.
    for (TransportKind k : kAllTransportKinds) transports.push_back(std::make_unique<testing::IdleTransport>(k));
    engine = std::make_unique<Engine>(std::make_shared<clock::SimClock>(clock), std::make_shared<testing::QuietHost>(),
                                      EngineConfig{}, std::move(transports));
    PathSnapshot path;
    path.network_id = "bench";
    path.satisfied = true;
    path.validated = true;
    path.dns_servers = {"192.168.1.1"};
    engine->on_path_update(path);
    for (int i = 0; i < races; ++i)
      engine->submit_query(dns::build_query(static_cast<uint16_t>(i), "host" + std::to_string(i) + ".example.com", 1));
    engine->take_output();
    if (both_attempts) {
      clock.set(kStart + 300);  // past the stagger: the second kind goes out
      engine->tick();
    }
    clock.set(kStart + 400);  // nothing due until the first soft deadline
  }
};

void run(benchmark::State& state, bool both_attempts) {
  Setup s(static_cast<int>(state.range(0)), both_attempts);
  for (auto _ : state) {
    auto out = s.engine->tick();
    auto due = s.engine->next_deadline_ms(kStart + 400);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(due);
  }
  state.counters["races"] = static_cast<double>(state.range(0));
}

void run_wave(benchmark::State& state, uint64_t at) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Setup>(static_cast<int>(state.range(0)), true);
    s->clock.set(kStart + at);
    state.ResumeTiming();
    auto out = s->engine->tick();
    auto due = s->engine->next_deadline_ms(kStart + at);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(due);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["races"] = static_cast<double>(state.range(0));
}

void BM_EngineTickAndDeadline(benchmark::State& state) { run(state, false); }
void BM_EngineTickAndDeadlineTwoAttempts(benchmark::State& state) { run(state, true); }
void BM_EngineTickSoftDeadlineWave(benchmark::State& state) { run_wave(state, racer::kSoftDeadlineMs); }
void BM_EngineTickRaceDeadlineWave(benchmark::State& state) { run_wave(state, racer::kRaceDeadlineMs); }

BENCHMARK(BM_EngineTickAndDeadline)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineTickAndDeadlineTwoAttempts)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineTickSoftDeadlineWave)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_EngineTickRaceDeadlineWave)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
