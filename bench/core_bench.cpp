// The cache-hit road through the core object: one tunnel query packet into
// Core::submit_packet, classified, answered from the engine's cache and written back as a reply
// packet through ShellDelegate::write_packet, all inside the call (the driver thread runs as in
// production). The cache is filled once by a stand-in transport that answers at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api.h"
#include "dns.h"

namespace {

using namespace norvale;

// Answers every query at once with one A record.
class AnsweringTransport final : public Transport {
 public:
  explicit AnsweringTransport(TransportKind kind) : kind_(kind) {}
  TransportKind kind() const override { return kind_; }
  void send(uint64_t id, Bytes query, uint64_t) override {
    if (auto a = dns::build_a_response(query, 300, {192, 0, 2, 1})) {
      events_.push_back(TransportEvent::answer(id, std::move(*a)));
    }
  }
  void cancel(uint64_t, uint64_t) override {}
  std::vector<TransportEvent> poll(uint64_t) override { return std::exchange(events_, {}); }
  void reopen(uint64_t) override {}
  void rebuild_socket(uint64_t) override {}
  void prewarm(uint64_t) override {}
  uint64_t dial_count() const override { return 0; }
  void update_identity(const Bytes&, uint64_t) override {}

 private:
  TransportKind kind_;
  std::vector<TransportEvent> events_;
};

// Counts written packets; every other callback is a refusal.
class CountingHost final : public ShellDelegate {
 public:
  std::atomic<uint64_t> written{0};
  std::atomic<size_t> last_size{0};
  void write_packet(const Bytes& p) override {
    last_size.store(p.size(), std::memory_order_relaxed);
    written.fetch_add(1, std::memory_order_relaxed);
  }
  bool protect_socket(int32_t) override { return false; }
  Bytes sign_tls(const Bytes&, SigScheme) override { return {}; }
  void request_revalidation(const std::string&) override {}
  void rebuild_tun() override {}
  void restart_service() override {}
  void apply_state(ProtectionState) override {}
  void emit_event(const TelemetryEvent&) override {}
  void persist(const std::string&, const Bytes&) override {}
  std::optional<Bytes> load(const std::string&) override { return std::nullopt; }
  Bytes generate_keypair() override { return {}; }
  bool install_identity(const Bytes&) override { return false; }
  bool delete_identity() override { return false; }
};

// IPv4/UDP from 192.168.1.20:40000 to the tunnel's DNS address asking www.example.com A.
Bytes query_packet() {
  Bytes dns = dns::build_query(0x4242, "www.example.com", 1);
  Bytes p(28 + dns.size(), 0);
  auto put16 = [&](size_t at, size_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  p[0] = 0x45;
  put16(2, p.size());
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

void BM_CoreCacheHitPacketToPacket(benchmark::State& state) {
  auto host = std::make_shared<CountingHost>();
  api::CoreHooks hooks;
  // A still clock keeps the cached answer fresh however long the run takes.
  hooks.clock = std::make_shared<clock::SimClock>(1'000'000);
  hooks.encrypted = [](const CoreConfig&, SharedDelegate, chan::WakeSender) {
    std::vector<std::unique_ptr<Transport>> out;
    out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Doq));
    out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Doh));
    return out;
  };
  hooks.udp = [](const CoreConfig&, SharedDelegate, chan::WakeSender) {
    std::vector<std::unique_ptr<Transport>> out;
    out.push_back(std::make_unique<AnsweringTransport>(TransportKind::Udp));
    return out;
  };
  Core core = api::make_core(CoreConfig{}, host, CoreSettings{}, std::move(hooks));
  const Bytes packet = query_packet();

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
