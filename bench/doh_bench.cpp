// DNS over HTTPS over one HTTP/2 connection on loopback, against the loopback DoH/2 test server,
// with 1, 10 and 64 queries in flight:
// - BM_DohExchangeOnOneConnection: the client itself, doh::exchange on one shared connection,
//   each of `inflight` loops on the runtime starting its next query when the last one ends;
// - BM_DohTransportOnOneConnection: the LiveDoh transport as the engine drives it (send, the
//   connection, the result channel, the wake, poll), from a thread outside the runtime.
// Each benchmark runs rounds; in every round h2load (when installed) posts the same query to the
// same server with the same number of streams in flight on one connection, as many requests as
// ours, just before or just after ours (alternately), so both meet the same load. The counters
// are medians over the rounds: both rates and their ratio (ours / h2load), and the CPU time per
// query of the core's threads (the driving thread and the "norvale-io" workers; the server's
// thread is not counted) beside h2load's whole process (its start and handshake included, a few
// per cent of its time), with their ratio.
// h2load cannot present a client certificate, so the server asks for one but does not require
// it; our client still sends its certificate and signs its handshake.
// Build without sanitizers for figures: scripts/bench.
#if __has_include("support/doh_server.h")

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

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
#include "transport_client.h"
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
constexpr size_t kRounds = 5;
constexpr size_t kQueriesPerRound = 6'000;  // ours and h2load's alike

testing::DohServerOptions server_options() {
  testing::DohServerOptions o;
  testing::use_test_pki(o);
  o.client_cert = testing::ClientCertMode::Optional;
  return o;
}

Bytes bench_query() { return testing::dns_query(0x2a2a, "bench.example", kTypeA); }

struct H2loadRun {
  double qps = 0;
  double cpu_ns = 0;  // user and system time of the whole process
};

// What h2load reached posting the query `requests` times with `inflight` streams on one
// connection, or nothing when h2load is missing or failed. Run without a shell: every argument
// is ours.
std::optional<H2loadRun> h2load_run(uint16_t port, size_t inflight, size_t requests) {
  char path[] = "/tmp/norvale-doh-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  const Bytes query = bench_query();
  const bool written = write(fd, query.data(), query.size()) == static_cast<ssize_t>(query.size());
  close(fd);
  std::optional<H2loadRun> run;
  int out[2];
  if (written && pipe(out) == 0) {
    const std::string n = std::to_string(requests), m = std::to_string(inflight);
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
    rusage usage{};
    if (rc == 0) wait4(pid, &status, 0, &usage);
    // "finished in 1.23s, 12345.67 req/s, ..." and "status codes: N 2xx, ..."
    const auto finished = text.find("finished in ");
    const auto ok = text.find("status codes: " + n + " 2xx");
    if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && finished != std::string::npos &&
        ok != std::string::npos) {
      const auto comma = text.find(", ", finished);
      if (comma != std::string::npos) {
        auto ns = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3; };
        run = H2loadRun{std::strtod(text.c_str() + comma + 2, nullptr), ns(usage.ru_utime) + ns(usage.ru_stime)};
      }
    } else {
      std::fprintf(stderr, "h2load gave no usable result:\n%s\n", text.c_str());
    }
  }
  unlink(path);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Rounds of ours beside h2load's, and their medians as counters.
class Comparison {
 public:
  Comparison(uint16_t port, size_t inflight) : port_(port), inflight_(inflight) {}

  // One round: `ours` runs kQueriesPerRound queries and returns false on a failure.
  template <typename Ours>
  bool round(Ours&& ours) {
    const bool ours_first = rounds_++ % 2 == 0;
    std::optional<H2loadRun> h2;
    if (!ours_first) h2 = h2load_run(port_, inflight_, kQueriesPerRound);
    const uint64_t cpu0 = bench::core_threads_cpu_ns();
    const uint64_t sleeps0 = bench::threads_sleeps("") + bench::threads_sleeps(std::string(runtime::kThreadName));
    const auto start = std::chrono::steady_clock::now();
    if (!ours()) return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(bench::core_threads_cpu_ns() - cpu0);
    const uint64_t sleeps1 = bench::threads_sleeps("") + bench::threads_sleeps(std::string(runtime::kThreadName));
    if (ours_first) h2 = h2load_run(port_, inflight_, kQueriesPerRound);
    const double n = static_cast<double>(kQueriesPerRound);
    qps_.push_back(n / seconds);
    cpu_us_.push_back(cpu / n / 1e3);
    sleeps_.push_back(static_cast<double>(sleeps1 - sleeps0) / n);
    if (h2 && h2->qps > 0) {
      h2_qps_.push_back(h2->qps);
      h2_cpu_us_.push_back(h2->cpu_ns / n / 1e3);
      ratio_.push_back(qps_.back() / h2->qps);
      cpu_ratio_.push_back(cpu_us_.back() / h2_cpu_us_.back());
    }
    return true;
  }

  void report(benchmark::State& state) const {
    state.SetItemsProcessed(static_cast<int64_t>(qps_.size() * kQueriesPerRound));
    state.counters["qps"] = median(qps_);
    state.counters["cpu_us"] = median(cpu_us_);
    state.counters["sleeps"] = median(sleeps_);  // of the core's threads, per query
    if (h2_qps_.empty()) {
      state.SetLabel("h2load not available");
      return;
    }
    state.counters["h2load_qps"] = median(h2_qps_);
    state.counters["ratio"] = median(ratio_);
    state.counters["h2load_cpu_us"] = median(h2_cpu_us_);
    state.counters["cpu_ratio"] = median(cpu_ratio_);
  }

 private:
  uint16_t port_;
  size_t inflight_;
  size_t rounds_ = 0;
  std::vector<double> qps_, cpu_us_, sleeps_, h2_qps_, h2_cpu_us_, ratio_, cpu_ratio_;
};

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
    Comparison comparison(server.port(), inflight);
    for (auto _ : state) {
      const bool ok = comparison.round([&] {
        std::vector<std::future<size_t>> loops;
        for (size_t i = 0; i < inflight; ++i) {
          const size_t share = kQueriesPerRound / inflight + (i < kQueriesPerRound % inflight ? 1 : 0);
          loops.push_back(asio::co_spawn(asio::make_strand(ex), exchange_loop(*dialed, share), asio::use_future));
        }
        size_t answered = 0;
        for (auto& f : loops) answered += f.get();
        return answered == kQueriesPerRound;
      });
      if (!ok) {
        state.SkipWithError("a query failed");
        break;
      }
    }
    comparison.report(state);
  }
  drivers_finish();
}
BENCHMARK(BM_DohExchangeOnOneConnection)->ArgName("in_flight")->Arg(1)->Arg(10)->Arg(64)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DohTransportOnOneConnection(benchmark::State& state) {
  const size_t inflight = static_cast<size_t>(state.range(0));
  testing::DohServer server(server_options());
  server.table().add("bench.example", kTypeA, testing::dns_reply_a("bench.example", {192, 0, 2, 1}));
  {
    bench::TransportClient<transport_live::LiveDoh> client(server.port(), bench_query());
    if (!client.run(1, 1)) {  // the dial
      state.SkipWithError("the first query failed");
      return;
    }
    Comparison comparison(server.port(), inflight);
    for (auto _ : state) {
      if (!comparison.round([&] { return client.run(inflight, kQueriesPerRound); })) {
        state.SkipWithError("a query failed");
        break;
      }
    }
    comparison.report(state);
    state.counters["dials"] = static_cast<double>(client.transport->dial_count());
  }
  drivers_finish();
}
BENCHMARK(BM_DohTransportOnOneConnection)->ArgName("in_flight")->Arg(1)->Arg(10)->Arg(64)->Iterations(kRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

#endif
