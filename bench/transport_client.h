// A live encrypted transport driven as the engine drives it (send, the wake, poll), from one
// thread outside the runtime, and the CPU time the core's threads spend on it: that driving
// thread (standing in for the driver) and the runtime's "norvale-io" workers.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "channel.h"
#include "runtime.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "support/thread_tasks.h"
#include "transport_live_impl.h"

namespace norvale::bench {

// CPU time of one thread of this process, in nanoseconds (the kernel's per-thread clock).
inline uint64_t thread_cpu_ns(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// CPU time the threads of this process named `name` have used so far, in nanoseconds.
inline uint64_t threads_cpu_ns(const std::string& name) {
  uint64_t total = 0;
  testing::for_each_thread_named(name, [&](const std::string&, int tid) { total += thread_cpu_ns(static_cast<pid_t>(tid)); });
  return total;
}

// Times the threads of this process named `name` (or the calling thread, for an empty name)
// went to sleep so far: their voluntary context switches.
inline uint64_t threads_sleeps(const std::string& name) {
  auto sleeps_of = [](const std::string& task) {
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1));
    }
    return 0ull;
  };
  if (name.empty()) return sleeps_of("/proc/self/task/" + std::to_string(gettid()));
  uint64_t total = 0;
  testing::for_each_thread_named(name, [&](const std::string& task, int) { total += sleeps_of(task); });
  return total;
}

// CPU of the calling thread plus the runtime's workers.
inline uint64_t core_threads_cpu_ns() {
  return thread_cpu_ns(static_cast<pid_t>(gettid())) + threads_cpu_ns(std::string(runtime::kThreadName));
}

template <typename Live>
struct TransportClient {
  TransportClient(uint16_t port, Bytes q) : query(std::move(q)) {
    const testing::TestPki& pki = testing::TestPki::get();
    CoreConfig cfg;
    cfg.ca_certs_der = {pki.root_der};
    cfg.client_cert_der = pki.client_ecdsa.cert_der;
    cfg.anycast_servers = {"127.0.0.1:" + std::to_string(port)};
    cfg.discovery_domain = "dns.norvale.test";
    auto [tx, rx] = channel::open_wake();
    wake = std::move(rx);
    transport = std::make_unique<Live>(cfg, std::make_shared<testing::SigningDelegate>(pki.client_ecdsa.key_der), tx);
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
  std::unique_ptr<Live> transport;
  Bytes query;
  uint64_t next_id = 0;
};

}  // namespace norvale::bench
