// Inside the core object: the state behind its one lock (Inner), the driver loop, the dispatch
// of engine output, one-shot resolve slots, and the hooks through which tests build a core
// with a virtual clock, their own transports or their own enrollment. The host's view is
// norvale/core.h.
//
// Locking: every engine call and every dispatch runs under Inner's mutex. A host call that
// leaves through an exception marks the lock poisoned; host calls then refuse to run
// (InternalFault), while the driver carries on with the state as it stands. The driver contains
// a fault of its own tick under the lock, so its lock is never left through one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "clock.h"
#include "engine.h"
#include "identity/client.h"
#include "identity/service.h"
#include "norvale/core.h"
#include "norvale/types.h"
#include "packet.h"
#include "plain_forward.h"
#include "transport.h"
#include "transport_udp.h"

namespace norvale::api {

inline constexpr uint64_t kLongestDriverWaitMs = 60'000;
inline constexpr uint64_t kDueDriverWaitMs = 1;
inline constexpr char kDriverThreadName[] = "norvale-driver";
// The event that names, once at creation, the configured resolver texts no transport can use.
inline constexpr std::string_view kResolverUnusableKey = "transport.resolver_unusable";

// How long the driver sleeps when the engine's next timer is `due` (nothing: no timer): until
// the timer, at most 60 s, and 1 ms when it is already due (so a busy engine cannot spin).
uint64_t driver_wait_ms(std::optional<uint64_t> due, uint64_t now);

// Where one resolve's answer lands.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Bytes> answer;
  bool closed = false;              // no answer will come
  std::function<void()> on_ready;   // run once, outside mu, when answer or closed is set

  void complete(Bytes bytes);
  void close();
};

// The core's end of a reply slot; dropping it without completing closes the slot.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  void complete(Bytes bytes);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// The state behind the core's one mutex.
struct Inner {
  Inner(clock::SharedBootClock clock, SharedDelegate delegate, EngineConfig config,
        std::vector<std::unique_ptr<Transport>> transports, plain_forward::Pool pool);

  Engine engine;
  plain_forward::Pool plain;  // holds the plain sink and the in-flight count of workers
  packet::PacketPath flows;   // client id -> tunnel flow of the query
  std::unordered_map<uint64_t, ReplySender> resolve_waiters;
  SharedDelegate delegate;
  bool tun_detached = false;  // no call sets it
  uint64_t tun_drop_count = 0;

  // Carries out the engine's output in order: answers go to a waiting resolve or back into
  // the tunnel, plain forwards to a worker.
  void dispatch(std::vector<EngineOut> outputs);
  // The dispatch after a tunnel query was submitted under `client_id`: as registering its flow
  // and then dispatching, except that an answer already among the outputs (a cache hit) takes
  // the flow directly instead of through the flows map.
  void dispatch_query(uint64_t client_id, const packet::FlowInfo& flow);

 private:
  struct FreshFlow {
    uint64_t client_id;
    const packet::FlowInfo* flow;
  };
  void dispatch(std::vector<EngineOut> outputs, FreshFlow fresh);
};

// Inner behind its mutex, with the poisoned mark.
class LockedInner {
 public:
  class Guard {
   public:
    // With `refuse_poisoned`, a poisoned lock throws InternalFault (and is released).
    Guard(LockedInner& owner, bool refuse_poisoned);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Inner* operator->() { return owner_.inner_.get(); }
    Inner& operator*() { return *owner_.inner_; }

   private:
    LockedInner& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit LockedInner(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // For host calls: InternalFault when a holder left the lock through a fault.
  Guard lock() { return Guard(*this, true); }
  // For the driver: the state as it stands, poisoned or not.
  Guard lock_anyway() { return Guard(*this, false); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unique_ptr<Inner> inner_;
  std::atomic<bool> poisoned_{false};
};

// The shared flags of the core object; the driver holds its own references.
struct Flags {
  std::atomic<bool> shut_down{false};
  std::atomic<bool> unhealthy{false};  // no call sets it
  std::atomic<uint64_t> ticks{0};
};

struct CoreState {
  channel::WakeSender wake;
  std::shared_ptr<LockedInner> inner;
  std::shared_ptr<Flags> flags;
  std::mutex driver_mu;
  std::thread driver;
  clock::SharedBootClock clock;
  // Only when the configuration names a device id and a persist directory.
  std::shared_ptr<identity::service::IdentityService> identity;
};

using TransportBuilder =
    std::function<std::vector<std::unique_ptr<Transport>>(const CoreConfig&, SharedDelegate, channel::WakeSender)>;
// Makes the identity service's enrollment call from the API host, the pinned roots and the host.
using EnrollBuilder = std::function<std::shared_ptr<identity::client::EnrollTransport>(
    const std::string& api_host, const std::vector<Bytes>& ca_certs_der, SharedDelegate)>;

// The encrypted transports of a new core (DNS over QUIC, then DNS over HTTPS): the one place
// that chooses them.
std::vector<std::unique_ptr<Transport>> build_encrypted_transports(const CoreConfig& config, SharedDelegate delegate,
                                                                   channel::WakeSender wake);

// Runs one host call's work: any exception that leaves it becomes an InternalFault with the
// same text (so a host callback's own exception type never reaches the front doors).
template <typename F>
decltype(auto) within_fault_boundary(F&& work) {
  try {
    return work();
  } catch (const InternalFault&) {
    throw;
  } catch (const std::exception& e) {
    throw InternalFault(e.what());
  } catch (...) {
    throw InternalFault("unknown internal fault");
  }
}

// What tests may replace when building a core.
struct CoreHooks {
  clock::SharedBootClock clock;           // the system's boot clock when empty
  TransportBuilder encrypted;             // build_encrypted_transports when empty
  TransportBuilder udp;                   // LiveUdp when empty; must return one transport
  transport_udp::Options udp_options;     // for LiveUdp
  plain_forward::Timing plain_timing;
  clock::SharedBootClock plain_clock;     // the plain-forward workers'; the system's boot clock when empty
  // The identity side: H2EnrollClient, the system's wall clock and real sleeps when empty.
  EnrollBuilder enroll;
  std::shared_ptr<const clock::WallClock> wall_clock;
  identity::service::Sleeper identity_sleep;
};

Core make_core(CoreConfig config, SharedDelegate delegate, CoreSettings settings, CoreHooks hooks);

// Test access to a running core.
struct CoreAccess {
  static Core construct(std::unique_ptr<CoreState> state) { return Core(std::move(state)); }
  // Wakes the driver as a transport would.
  static void wake(Core& core);
  static Flags& flags(Core& core) { return *core.state_->flags; }
  static const std::shared_ptr<identity::service::IdentityService>& identity(Core& core) {
    return core.state_->identity;
  }
  // Runs f(Inner&) under the core's lock.
  template <typename F>
  static auto with_inner(Core& core, F&& f) {
    auto guard = core.state_->inner->lock_anyway();
    return f(*guard);
  }
};

}  // namespace norvale::api
