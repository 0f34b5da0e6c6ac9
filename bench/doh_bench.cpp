// DNS over HTTPS throughput over one HTTP/2 connection on loopback, against the loopback DoH/2
// test server, with 1 and with 64 queries in flight:
// - BM_DohExchangeOnOneConnection: the client itself, doh::exchange on one shared connection,
//   each of `inflight` loops on the runtime starting its next query when the last one ends;
// - BM_DohTransportOnOneConnection: the LiveDoh transport as the engine drives it (send, a task
//   per query, the result channel, the wake, poll), from a thread outside the runtime.
// In the same run, h2load (when installed) posts the same query to the same server with the same
// number of streams in flight on one connection; the counters give both rates and their ratio
// (ours / h2load).
// h2load cannot present a client certificate, so the server asks for one but does not require
// it; our client still sends its certificate and signs its handshake.
// Build without sanitizers for figures: cmake -DCMAKE_BUILD_TYPE=Release -DNORVALE_SANITIZE=OFF.
#if __has_include("support/doh_server.h")

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "doh.h"
#include "h2_client.h"
#include "runtime_asio.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/signing_delegate.h"
#include "support/spawn_future.h"
#include "support/test_pki.h"
#include "transport_live_impl.h"

extern char** environ;

namespace {

using namespace norvale;
using testing::TestPki;

constexpr uint16_t kTypeA = 1;
constexpr size_t kBatch = 2'000;             // queries per benchmark iteration
constexpr size_t kIterations = 5;
constexpr size_t kH2loadRequests = kBatch * kIterations;  // as many as one of our runs

testing::DohServerOptions server_options() {
  testing::DohServerOptions o;
  testing::use_test_pki(o);
  o.client_cert = testing::ClientCertMode::Optional;
  return o;
}

Bytes bench_query() { return testing::dns_query(0x2a2a, "bench.example", kTypeA); }

// The rate h2load reached posting the query with `inflight` streams on one connection, or
// nothing when h2load is missing or failed. Run without a shell: every argument is ours.
std::optional<double> h2load_rate(uint16_t port, size_t inflight) {
  char path[] = "/tmp/norvale-doh-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const Bytes query = bench_query();
  const bool written = write(fd, query.data(), query.size()) == static_cast<ssize_t>(query.size());
  close(fd);
  std::optional<double> rate;
  int out[2];
  if (written && pipe(out) == 0) {
    const std::string n = std::to_string(kH2loadRequests), m = std::to_string(inflight);
    const std::string data = std::string("--data=") + path;
    const std::string uri = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
    std::vector<std::string> args = {"h2load", "-n", n, "-c", "1", "-t", "1", "-m", m, data,
                                     "-H", "content-type: application/dns-message",
                                     "-H", "accept: application/dns-message", uri};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "h2load", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t got = 0;
    while (rc == 0 && (got = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    // "finished in 1.23s, 12345.67 req/s, ..." and "status codes: N 2xx, ..."
    const auto finished = text.find("finished in ");
    const auto ok = text.find("status codes: " + n + " 2xx");
    if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && finished != std::string::npos &&
        ok != std::string::npos) {
      const auto comma = text.find(", ", finished);
      if (comma != std::string::npos) rate = std::strtod(text.c_str() + comma + 2, nullptr);
    } else {
      std::fprintf(stderr, "h2load gave no usable result:\n%s\n", text.c_str());
    }
  }
  unlink(path);
  return rate;
}

struct Client {
  explicit Client(uint16_t port) {
    const TestPki& pki = TestPki::get();
    CoreConfig cfg;
    cfg.ca_certs_der = {pki.root_der};
    cfg.client_cert_der = pki.client_ecdsa.cert_der;
    cfg.anycast_servers = {"127.0.0.1:" + std::to_string(port)};
    cfg.discovery_domain = "dns.norvale.test";
    auto [tx, rx] = channel::open_wake();
    wake = std::move(rx);
    transport = std::make_unique<transport_live::LiveDoh>(
        cfg, std::make_shared<testing::SigningDelegate>(pki.client_ecdsa.key_der), tx);
  }

  // Sends `total` queries keeping `inflight` outstanding; false on any failure.
  bool run(size_t inflight, size_t total) {
    size_t sent = 0, done = 0, outstanding = 0;
    while (done < total) {
      while (outstanding < inflight && sent < total) {
        transport->send(++next_id, query, 0);
        ++sent;
        ++outstanding;
      }
      wake.recv_timeout(1'000);
      for (const auto& e : transport->poll(0)) {
        if (e.as_failed()) return false;
        if (e.as_answer()) {
          ++done;
          --outstanding;
        }
      }
    }
    return true;
  }

  channel::WakeReceiver wake;
  std::unique_ptr<transport_live::LiveDoh> transport;
  Bytes query = bench_query();
  uint64_t next_id = 0;
};

void report(benchmark::State& state, size_t inflight, uint16_t port, size_t queries, double seconds) {
  const double ours = seconds > 0 ? static_cast<double>(queries) / seconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>(queries));
  state.counters["qps"] = ours;
  // Right after ours, so that both meet the same load on the machine.
  if (const auto h2 = h2load_rate(port, inflight); h2 && *h2 > 0) {
    state.counters["h2load_qps"] = *h2;
    state.counters["ratio"] = ours / *h2;
  } else {
    state.SetLabel("h2load not available");
  }
}

// Lets the connection's driver finish before its server goes away.
void drivers_finish() {
  for (int i = 0; i < 5'000 && h2::live_connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

asio::awaitable<size_t> exchange_loop(dial::ConnPtr conn, size_t count) {
  size_t ok = 0;
  const Bytes query = bench_query();
  for (size_t i = 0; i < count; ++i) {
    Expected<Bytes> r = co_await conn->exchange(query);
    ok += r ? 1 : 0;
  }
  co_return ok;
}

void BM_DohExchangeOnOneConnection(benchmark::State& state) {
  const size_t inflight = static_cast<size_t>(state.range(0));
  testing::DohServer server(server_options());
  server.table().add("bench.example", kTypeA, testing::dns_reply_a("bench.example", {192, 0, 2, 1}));
  {
    const TestPki& pki = TestPki::get();
    CoreConfig cfg;
    cfg.ca_certs_der = {pki.root_der};
    cfg.client_cert_der = pki.client_ecdsa.cert_der;
    auto built = tls::client_tls_config(tls::Credentials{cfg.ca_certs_der, cfg.client_cert_der},
                                        std::make_shared<testing::SigningDelegate>(pki.client_ecdsa.key_der), "h2",
                                        std::make_shared<SignFailBeacon>());
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    auto addr = netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(server.port()));
    const auto ex = runtime::handle();
    dial::Outcome dialed =
        testing::spawn_future(asio::make_strand(ex), doh::connect_server(*addr, *built, "dns.norvale.test")).get();
    if (!dialed) {
      state.SkipWithError(dialed.error().c_str());
      return;
    }
    size_t queries = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      std::vector<std::future<size_t>> loops;
      for (size_t i = 0; i < inflight; ++i) {
        loops.push_back(asio::co_spawn(asio::make_strand(ex), exchange_loop(*dialed, kBatch / inflight), asio::use_future));
      }
      size_t ok = 0;
      for (auto& f : loops) ok += f.get();
      if (ok != kBatch / inflight * inflight) {
        state.SkipWithError("a query failed");
        break;
      }
      queries += ok;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, inflight, server.port(), queries, seconds);
  }
  drivers_finish();
}
BENCHMARK(BM_DohExchangeOnOneConnection)->Arg(1)->Arg(64)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DohTransportOnOneConnection(benchmark::State& state) {
  const size_t inflight = static_cast<size_t>(state.range(0));
  testing::DohServer server(server_options());
  server.table().add("bench.example", kTypeA, testing::dns_reply_a("bench.example", {192, 0, 2, 1}));
  {
    Client client(server.port());
    if (!client.run(1, 1)) {  // the dial
      state.SkipWithError("the first query failed");
      return;
    }
    size_t queries = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      if (!client.run(inflight, kBatch)) {
        state.SkipWithError("a query failed");
        break;
      }
      queries += kBatch;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, inflight, server.port(), queries, seconds);
    state.counters["dials"] = static_cast<double>(client.transport->dial_count());
  }
  drivers_finish();
}
BENCHMARK(BM_DohTransportOnOneConnection)->Arg(1)->Arg(64)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

#endif
