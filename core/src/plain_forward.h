// Plain DNS forwards of the core: the engine asks for them (local names, captive portals, the
// floor of a failing race, probes) and the core runs each on a short-lived worker thread
// "norvale-plainfwd". A worker asks the first resolver at once and each further one 500 ms
// after the previous send, keeps listening on every socket it opened, and returns the first
// reply that answers the query, within 2,000 ms overall. Results reach the driver only through
// the plain-result channel, followed by a wake; workers never touch the engine. At most 64
// workers run at once; the pool refuses the 65th.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "netaddr.h"
#include "norvale/types.h"

namespace norvale::plain_forward {

inline constexpr uint64_t kBudgetMs = 2'000;  // from the worker's start
inline constexpr uint64_t kStaggerMs = 500;   // before the next resolver is asked
inline constexpr uint64_t kMaxWorkers = 64;
inline constexpr uint16_t kDefaultPort = 53;
inline constexpr size_t kReceiveBuffer = 65'535;

// One delivered reply.
struct PlainResult {
  Bytes reply;         // the DNS response as received
  uint64_t id = 0;     // the plain id of the forward
  std::string source;  // the answering resolver's IP address, without port or brackets
};

// What a worker needs to deliver: both senders are cloned into every worker.
struct PlainSink {
  channel::Sender<PlainResult> results;
  channel::WakeSender wake;
};

struct Timing {
  uint64_t budget_ms = kBudgetMs;
  uint64_t stagger_ms = kStaggerMs;
};

struct WorkerReply {
  Bytes reply;
  netaddr::IpAddr from;
};

// The worker's exchange, on the calling thread. Server texts that are not addresses are
// skipped; nothing when none is usable, every resolver fails at socket level, or no reply
// answers the query (same id, and same question unless `id_only`) within the budget.
std::optional<WorkerReply> exchange(const std::vector<std::string>& servers, std::span<const uint8_t> query,
                                    bool id_only, const clock::BootClock& clock, Timing timing = {});

enum class Admission : uint8_t { Started, Rejected, SpawnFailed };

// Admits and starts workers. Used under the core's mutex; workers release their slot
// themselves, on any thread.
class Pool {
 public:
  Pool(PlainSink sink, clock::SharedBootClock clock, Timing timing = {});

  Admission spawn(std::vector<std::string> servers, Bytes query, uint64_t id, bool id_only);
  uint64_t in_flight() const { return in_flight_->load(std::memory_order_acquire); }

 private:
  PlainSink sink_;
  clock::SharedBootClock clock_;
  Timing timing_;
  std::shared_ptr<std::atomic<uint64_t>> in_flight_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace norvale::plain_forward
