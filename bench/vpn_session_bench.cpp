// One "vpn.session" step as the application makes it on every VPN event: the request text with
// a full stored session (every optional field set) is parsed, the session read, one handshake
// observation stepped, and the answer with the written session rendered as text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "policy.h"

namespace {

using json = nlohmann::json;

std::string full_session_request() {
  // A connected session that has seen a region switch, a redial and handshake evidence.
  const json session = json::parse(R"({
    "state": "Connected", "policy": "Ladder", "max_attempts": 5, "generation": 41, "region": "eu-west-2",
    "dns_suspended": true, "attempts": 2, "backoff_ms": 120000,
    "pending": {"due_at_ms": 1700000600000, "consumes_budget": true},
    "awaiting_network": false, "network_validated": true,
    "connect_deadline_ms": 1700000090000, "disconnect_deadline_ms": 1700000010000,
    "connected_at_ms": 1699999000000, "stale_streak": 1, "last_evidence_ms": 1699999975000,
    "handshake_stamp": 1699999900, "handshake_seen_at_ms": 1699999900000,
    "suppress_arm_until_ms": 1699999090000, "handshake_arm_supported": true, "cert_retry_used": false,
    "last_event_ms": 1699999975000, "last_armed_due": 1700000010000,
    "queued": []})");
  const json request = {{"policy", "ladder"},
                        {"now", 1700000000000},
                        {"event", {{"kind", "handshake_evidence"}, {"generation", 41}, {"handshake_stamp", 1699999900},
                                   {"cadence_ms", 25000}, {"rx_progress", false}}},
                        {"session", session}};
  return request.dump();
}

void BM_VpnSessionStep(benchmark::State& state) {
  const std::string request = full_session_request();
  if (json::parse(norvale::policy::core_policy("vpn.session", request)).contains("error")) {
    state.SkipWithError("the benchmark's request is refused");
    return;
  }
  for (auto _ : state) {
    std::string answer = norvale::policy::core_policy("vpn.session", request);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_VpnSessionStep);

}  // namespace
