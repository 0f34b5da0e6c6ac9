// The tunnel side of one DNS query: classify the packet, read its question and wrap an answer
// into the reply packet.
#include <benchmark/benchmark.h>

#include <variant>

#include "bench_support.h"
#include "dns.h"
#include "packet.h"

namespace {

using norvale::Bytes;

void BM_PacketQueryRoundTrip(benchmark::State& state) {
  const Bytes packet = norvale::bench::typical_query_packet();
  for (auto _ : state) {
    auto c = norvale::packet::classify(packet);
    auto* q = std::get_if<norvale::packet::Query>(&c);
    if (q == nullptr) {
      state.SkipWithError("not a query");
      break;
    }
    auto question = norvale::dns::parse_question(q->payload);
    benchmark::DoNotOptimize(question);
    Bytes answer = norvale::dns::synth_servfail(q->payload);
    auto reply = norvale::packet::build_udp_response(q->flow, answer);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PacketQueryRoundTrip);

void BM_PacketClassify(benchmark::State& state) {
  const Bytes packet = norvale::bench::typical_query_packet();
  for (auto _ : state) {
    auto c = norvale::packet::classify(packet);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PacketClassify);

}  // namespace
