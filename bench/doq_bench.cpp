// Encrypted DNS over one connection on loopback: DNS over QUIC beside DNS over HTTPS/2, with 1
// and with 64 queries in flight. Each benchmark keeps exactly that many queries outstanding
// (one worker per slot, each sending its next query when the previous is answered) against the
// in-process test servers, and reports queries per second with the p50 and p99 latency of one
// query. Client and servers share the machine, so the figures bound the client's cost from
// above rather than measure it alone.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "doh.h"
#include "doq.h"
#include "runtime_asio.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/doq_server.h"
#include "support/signing_delegate.h"
#include "support/spawn_future.h"
#include "support/test_pki.h"
#include "tls.h"

namespace {

using namespace norvale;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1;
constexpr int kQueriesPerSlot = 64;  // per benchmark iteration

const Bytes& query() {
  static const Bytes q = testing::dns_query(0, "bench.example", kTypeA);
  return q;
}

tls::ClientConfigPtr client_config(std::string_view alpn) {
  const auto& pki = testing::TestPki::get();
  CoreConfig cfg;
  cfg.ca_certs_der = {pki.root_der};
  cfg.client_cert_der = pki.client_ecdsa.cert_der;
  auto delegate = std::make_shared<testing::SigningDelegate>(pki.client_ecdsa.key_der);
  auto built = tls::client_tls_config(tls::Credentials{cfg.ca_certs_der, cfg.client_cert_der}, delegate, alpn,
                                      std::make_shared<SignFailBeacon>());
  if (!built) throw std::runtime_error(built.error());
  return *built;
}

template <typename T>
T run(std::function<asio::awaitable<T>()> body) {
  return testing::spawn_future(asio::make_strand(runtime::handle()), body()).get();
}

// One query over the target's connection: true when answered.
using Exchange = std::function<asio::awaitable<bool>()>;

struct DoqTarget {
  DoqTarget() {
    testing::DoqServerOptions o;
    testing::use_test_pki(o);
    o.max_streams = 1000;
    server = std::make_unique<testing::DoqServer>(o);
    server->table().add("bench.example", kTypeA, testing::dns_reply_a("bench.example", {192, 0, 2, 1}));
    const auto addr = *netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(server->port()));
    auto tls = client_config("doq");
    auto out = run<dial::Outcome>([&]() { return client.connect_one(addr, tls); });
    if (!out) throw std::runtime_error(out.error());
    conn = *out;
  }
  Exchange exchange() {
    return [this]() -> asio::awaitable<bool> {
      auto out = co_await conn->exchange(query());
      co_return out.ok();
    };
  }
  std::unique_ptr<testing::DoqServer> server;
  doq::DoqClient client;
  dial::ConnPtr conn;
};

struct DohTarget {
  DohTarget() {
    testing::DohServerOptions o;
    testing::use_test_pki(o);
    server = std::make_unique<testing::DohServer>(o);
    server->table().add("bench.example", kTypeA, testing::dns_reply_a("bench.example", {192, 0, 2, 1}));
    const auto addr = *netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(server->port()));
    auto tls = client_config("h2");
    auto out = run<dial::Outcome>([&]() { return doh::connect_server(addr, tls, "dns.norvale.test"); });
    if (!out) throw std::runtime_error(out.error());
    conn = *out;
  }
  Exchange exchange() {
    return [this]() -> asio::awaitable<bool> {
      auto out = co_await conn->exchange(query());
      co_return out.ok();
    };
  }
  std::unique_ptr<testing::DohServer> server;
  dial::ConnPtr conn;
};

// Keeps `depth` queries in flight until `total` have been answered; latencies in microseconds.
asio::awaitable<void> worker(Exchange exchange, std::shared_ptr<std::atomic<int>> left, std::vector<double>* lat,
                             std::shared_ptr<std::atomic<int>> failed) {
  while (left->fetch_sub(1) > 0) {
    const auto start = Clock::now();
    const bool ok = co_await exchange();
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!ok) failed->fetch_add(1);
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

template <typename Target>
void run_bench(benchmark::State& state) {
  static Target target;  // one server and one connection for every run of this protocol
  const int depth = static_cast<int>(state.range(0));
  std::vector<double> all;
  int failures = 0;
  for (auto _ : state) {
    auto left = std::make_shared<std::atomic<int>>(depth * kQueriesPerSlot);
    auto failed = std::make_shared<std::atomic<int>>(0);
    std::vector<std::vector<double>> lat(static_cast<size_t>(depth));
    std::vector<std::future<void>> done;
    for (int i = 0; i < depth; ++i) {
      done.push_back(asio::co_spawn(asio::make_strand(runtime::handle()),
                                    worker(target.exchange(), left, &lat[static_cast<size_t>(i)], failed),
                                    asio::use_future));
    }
    for (auto& f : done) f.get();
    failures += failed->load();
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  if (failures > 0) state.SkipWithError("queries failed");
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
}

void BM_DoqOneConnection(benchmark::State& state) { run_bench<DoqTarget>(state); }
void BM_DohOneConnection(benchmark::State& state) { run_bench<DohTarget>(state); }

BENCHMARK(BM_DoqOneConnection)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DohOneConnection)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
