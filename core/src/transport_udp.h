// LiveUdp: the plain DNS transport. Each query is one blocking exchange with one of the
// configured servers (port 53 unless a server text names another), run on its own short-lived
// thread "norvale-udp53"; at most 64 run at once. Sends rotate over the servers. Outcomes come
// back like every transport's: queued events collected by poll, each followed by a wake. Every
// failure carries class Timeout; an exchange that runs out of time reports nothing (the
// engine's own deadline has settled the query long before).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "transport.h"

namespace norvale::transport_udp {

inline constexpr uint16_t kDefaultPort = 53;
inline constexpr uint64_t kExchangeMs = 4'500;  // from the moment the query has been sent
inline constexpr uint64_t kMaxWorkers = 64;
inline constexpr size_t kReceiveBuffer = 65'535;

struct Options {
  uint64_t exchange_ms = kExchangeMs;
  clock::SharedBootClock clock;  // the system's boot clock when empty
};

enum class ExchangeStatus : uint8_t { Reply, TimedOut, Failed };

struct ExchangeOutcome {
  ExchangeStatus status = ExchangeStatus::Failed;
  Bytes reply;  // with Reply only
};

// One query to one server: the first datagram that answers the query (same id and question)
// within `deadline_ms` of the send, as `clock` measures it. Datagrams that do not answer it are
// ignored.
ExchangeOutcome udp_exchange(const netaddr::SocketAddr& server, std::span<const uint8_t> query,
                             uint64_t deadline_ms, const clock::BootClock& clock);

// Each text parsed with port 53 by default; texts that are not addresses are left out.
std::vector<netaddr::SocketAddr> collect_udp_servers(const std::vector<std::string>& texts);

// What the transport shares with its workers.
struct Shared {
  channel::Sender<TransportEvent> results;
  channel::WakeSender wake;
  std::mutex mu;
  std::unordered_map<uint64_t, bool> cancelled;  // guarded by mu; true once cancel was called
  std::atomic<uint64_t> in_flight{0};
  std::atomic<uint64_t> started{0};

  void emit(TransportEvent event);
};

class LiveUdp final : public Transport {
 public:
  LiveUdp(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake, Options options = {});

  TransportKind kind() const override { return TransportKind::Udp; }
  void send(uint64_t id, Bytes query, uint64_t now_ms) override;
  void cancel(uint64_t id, uint64_t now_ms) override;
  std::vector<TransportEvent> poll(uint64_t now_ms) override;
  void reopen(uint64_t now_ms) override;
  void rebuild_socket(uint64_t now_ms) override;
  void prewarm(uint64_t) override {}
  uint64_t dial_count() const override;
  void update_identity(const Bytes&, uint64_t) override {}

  const std::vector<netaddr::SocketAddr>& servers() const { return servers_; }
  uint64_t in_flight() const;

 private:
  void advance();

  channel::Receiver<TransportEvent> results_;
  std::vector<netaddr::SocketAddr> servers_;
  std::shared_ptr<Shared> shared_;
  SharedDelegate delegate_;  // kept for the life of the transport; no operation calls it
  size_t next_ = 0;
  Options options_;
};

}  // namespace norvale::transport_udp
