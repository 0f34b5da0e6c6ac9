// The policy commands as a shell calls them: JSON text in, JSON text out. "journal.upload" is
// given a whole journal's stamps at once, so its cost must stay linear in their number;
// "update.decision" runs on every manifest check.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "journal.h"
#include "policy.h"

namespace {

std::vector<uint64_t> stamps(size_t n) {
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = 1'700'000'000'000 + i * 250;
  return out;
}

// Half the journal already uploaded, the batch capped below what is pending.
std::string upload_request(const std::vector<uint64_t>& s) {
  std::string r = R"({"stamps":[)";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 0) r += ',';
    r += std::to_string(s[i]);
  }
  r += R"(],"cursor":)" + std::to_string(s[s.size() / 2]) + R"(,"now_wall_ms":1800000000000,"max":)" +
       std::to_string(s.size() / 4) + "}";
  return r;
}

void BM_PolicyJournalUpload(benchmark::State& state) {
  const std::string request = upload_request(stamps(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    std::string answer = norvale::policy::core_policy("journal.upload", request);
    benchmark::DoNotOptimize(answer);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PolicyJournalUpload)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN);

// The selection alone, without reading and writing JSON.
void BM_JournalSelectForUpload(benchmark::State& state) {
  const std::vector<uint64_t> s = stamps(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto batch = norvale::journal::select_for_upload(s, s[s.size() / 2], s.size() / 4);
    benchmark::DoNotOptimize(batch);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JournalSelectForUpload)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity(benchmark::oN);

void BM_PolicyUpdateDecision(benchmark::State& state) {
  const std::string request =
      R"({"current":"1.4.2","manifest_version":"1.5.0-rc1","minimum_version":"1.3","skipped_version":"1.4.9",)"
      R"("patch_suppressed":true,"sha256_present":true,"host_allowed":true})";
  for (auto _ : state) {
    std::string answer = norvale::policy::core_policy("update.decision", request);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PolicyUpdateDecision);

}  // namespace
