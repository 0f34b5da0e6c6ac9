// The core object: what a host (the packet-tunnel process) creates once and drives. The host
// hands in the tunnel's IP packets, network-path snapshots, power, mode and trust events; the
// core answers DNS queries and reports through the host's ShellDelegate (reply packets through
// write_packet, state, events, persisted values). Calls may come from any thread at once. They
// report no errors: a failing network or upstream shows as an answer (SERVFAIL), a protection
// state or an event. The one exception is an internal fault (InternalFault, below). Once shut
// down, calls that feed the engine do nothing.
//
// Callbacks the core makes while handling a call (or on its own driver thread) run under the
// core's one lock: a callback must not call back into the core. Shut the core down before
// destroying it: destroying a running core leaves its driver thread (and the engine) running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvale/types.h"

namespace norvale {

namespace api {
struct CoreState;
struct ReplySlot;
struct CoreAccess;
}  // namespace api

// What a host sees when a fault inside the core ends a call: a host callback that throws (or
// otherwise breaks its contract), a driver thread that cannot be started, or the core's lock left
// behind by a call that ended through such a fault. The call throws InternalFault, whose what()
// is the English text, and may have done part of its work. From then on every call that takes
// the core's lock throws InternalFault ("core lock poisoned by an earlier fault"), while the
// driver thread goes on with what is in flight. A fault on the driver thread (a callback made
// while it dispatches) ends that tick only; no call sees it. The destructor, is_healthy,
// is_shut_down, driver_tick_count, identity_status and PendingAnswer never throw it; the other
// identity calls throw it only for a callback they make themselves, and a poisoned lock never
// stops them (they skip what needs the engine).
// The front doors catch it: the C interface answers -1, no handle or nothing; the binding
// reports an unexpected-error status.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Remote addresses the core sends to on its own. The defaults are the system's; a deployment
// or a test replaces them (tests point them at loopback).
struct CoreSettings {
  // The public resolvers that plain routes fall through to when the network names none, and
  // that the portal-shape probe asks.
  std::vector<std::string> public_resolvers = default_public_resolvers();

  static std::vector<std::string> default_public_resolvers();
};

// The answer to one resolve request, delivered once by the core.
class PendingAnswer {
 public:
  // The answer; the query's SERVFAIL when the core dropped the request (for instance at
  // shutdown).
  Bytes wait();
  // Waits at most `budget_ms`; nothing when no answer came in time.
  std::optional<Bytes> wait_for(uint64_t budget_ms);
  // For a host that polls instead of blocking. ready(): the answer is in (wait() returns at
  // once). on_ready(callback): runs callback once when the answer comes in — at once, on this
  // thread, when it already has; otherwise on the thread that delivers it, possibly with the
  // core's lock held, so it must not call the core. A later on_ready replaces a callback that
  // has not run yet; an empty one only clears it.
  bool ready() const;
  void on_ready(std::function<void()> callback);

 private:
  friend class Core;
  PendingAnswer(std::shared_ptr<api::ReplySlot> slot, Bytes query);
  std::shared_ptr<api::ReplySlot> slot_;
  Bytes query_;
};

class Core {
 public:
  // Never fails for any configuration: missing parts leave features off (an internal fault
  // still throws). The delegate is shared with every part of the core for its whole life.
  Core(CoreConfig config, SharedDelegate delegate, CoreSettings settings = {});
  ~Core();
  Core(Core&&) noexcept;
  Core& operator=(Core&&) = delete;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One IP packet read from the tunnel. DNS queries are answered (at once from the cache, or
  // later from the driver thread) through ShellDelegate::write_packet; anything else is
  // classified and dropped.
  void submit_packet(std::span<const uint8_t> packet);
  void on_path_update(PathSnapshot path);
  void on_wake(WakeSource source);
  void on_sleep();
  void set_protection_enabled(bool on);
  void set_mode(CoreMode mode);
  void set_warning_ca_trusted(bool trusted);
  void on_tls_advisory(bool interception_suspected);
  void note_portal_host(std::string host);
  // Returns once every call that held the core's lock when it was entered has left it.
  void detach_tun();

  // One DNS query from the host itself (not from the tunnel). After shutdown the answer is
  // SERVFAIL at once.
  PendingAnswer resolve(Bytes query);

  bool is_healthy() const;
  bool is_shut_down() const;
  uint64_t driver_tick_count() const;

  // Ends the waits of an identity tick in progress first (so that a thread joined after this
  // call is not held by the network), then stops the driver, persists what the engine keeps
  // across restarts, fails every pending query and delivers those answers. A second call does
  // nothing. Not to be called from a callback.
  void shutdown();

  // Device identity, served by the core's identity service when the configuration names a
  // device id and a persist directory (its files live in the folder "identity" there). Without
  // one the tick answers 3, nothing is adopted and the status is empty. Adopt, status and the
  // rejection note work after shutdown too.
  // identity_tick: one step of enrollment, renewal or recovery, on the calling thread (it may
  // block for the network, up to three calls and 6 s of pauses, and it makes the identity
  // callbacks of ShellDelegate there, without the core's lock). resolved_ips: the API host's
  // addresses as the host resolved them. 0 nothing was due, 1 a new certificate is installed and
  // every transport presents it from the next connection, 2 an attempt failed or was ended by
  // shutdown (which ends its pauses and calls at once and installs nothing); after shutdown a due
  // attempt is not begun (2).
  uint32_t identity_tick(std::vector<std::string> resolved_ips);
  // Offers a certificate the host already holds: true when the core now uses it (it replaced an
  // older stored one, or the store was empty and the host's key signs). Running connections keep
  // what they present.
  bool identity_adopt(Bytes leaf_der, std::string serial_hint, int64_t expires_hint_unix_ms);
  IdentityStatus identity_status() const;
  void identity_note_server_rejected();

 private:
  friend struct api::CoreAccess;
  explicit Core(std::unique_ptr<api::CoreState> state);
  std::unique_ptr<api::CoreState> state_;
};

}  // namespace norvale
