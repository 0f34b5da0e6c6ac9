// The tunnel side of one DNS query: classify the packet, read its question and wrap an answer
// into the reply packet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <variant>

#include "dns.h"
#include "packet.h"

namespace {

using norvale::Bytes;

// An IPv4/UDP packet from 192.168.1.20:40000 to the tunnel's DNS address asking for
// www.example.com A.
Bytes typical_query_packet() {
  Bytes dns = norvale::dns::build_query(0x4242, "www.example.com", 1);
  Bytes p(28 + dns.size(), 0);
  auto put16 = [&](size_t at, size_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  p[0] = 0x45;
  put16(2, p.size());
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 17;
  const uint8_t addrs[8] = {192, 168, 1, 20, 10, 255, 255, 254};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  put16(20, 40000);
  put16(22, 53);
  put16(24, dns.size() + 8);
  std::copy(dns.begin(), dns.end(), p.begin() + 28);
  return p;
}

void BM_PacketQueryRoundTrip(benchmark::State& state) {
  const Bytes packet = typical_query_packet();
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
  const Bytes packet = typical_query_packet();
  for (auto _ : state) {
    auto c = norvale::packet::classify(packet);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PacketClassify);

}  // namespace
