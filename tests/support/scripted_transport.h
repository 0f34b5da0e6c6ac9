// A Transport for engine tests: the test queues the events that the next poll returns and reads
// back every call the engine made (sends with their query bytes and times, cancels, reopens,
// rebuilds, prewarms, identity updates). The record lives in a shared Script, so the test keeps
// its handle after the engine has taken the transport. Thread-safe, so a driver thread may run
// the engine while the test queues events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "norvale/types.h"
#include "transport.h"

namespace norvale::api {
struct CoreHooks;
}

namespace norvale::testing {

struct SentQuery {
  uint64_t id = 0;
  Bytes query;
  uint64_t at_ms = 0;
  bool operator==(const SentQuery&) const = default;
};

struct CancelledQuery {
  uint64_t id = 0;
  uint64_t at_ms = 0;
  bool operator==(const CancelledQuery&) const = default;
};

struct IdentityUpdate {
  Bytes leaf;
  uint64_t at_ms = 0;
  bool operator==(const IdentityUpdate&) const = default;
};

class Script {
 public:
  // Called after each send is recorded, outside the script's lock; it may queue events (for
  // instance an answer built from the query) through the script it is given.
  using SendHook = std::function<void(Script&, const SentQuery&)>;

  // Queue events for the next poll, oldest first.
  void push(TransportEvent event);
  void answer(uint64_t id, Bytes bytes) { push(TransportEvent::answer(id, std::move(bytes))); }
  void fail(uint64_t id, TransportErrorClass cls) { push(TransportEvent::failed(id, cls)); }
  void connected() { push(TransportEvent::connected()); }
  void closed(bool requested) { push(TransportEvent::closed(requested)); }

  void set_on_send(SendHook hook);
  void set_dial_count(uint64_t n);

  std::vector<SentQuery> sends() const;
  std::vector<CancelledQuery> cancels() const;
  std::vector<uint64_t> reopens() const;   // times of the calls
  std::vector<uint64_t> rebuilds() const;  // times of the calls
  std::vector<uint64_t> prewarms() const;  // times of the calls
  std::vector<IdentityUpdate> identity_updates() const;
  uint64_t polls() const;
  size_t queued() const;
  // The id of the most recent send; 0 when nothing was sent.
  uint64_t last_send_id() const;
  // Forgets every recorded call (queued events and the dial count stay).
  void clear_records();

 private:
  friend class ScriptedTransport;
  mutable std::mutex mu_;
  std::deque<TransportEvent> queue_;
  std::vector<SentQuery> sends_;
  std::vector<CancelledQuery> cancels_;
  std::vector<uint64_t> reopens_, rebuilds_, prewarms_;
  std::vector<IdentityUpdate> identity_updates_;
  uint64_t polls_ = 0;
  uint64_t dial_count_ = 0;
  SendHook on_send_;
};

class ScriptedTransport final : public Transport {
 public:
  explicit ScriptedTransport(TransportKind kind, std::shared_ptr<Script> script = std::make_shared<Script>())
      : kind_(kind), script_(std::move(script)) {}

  const std::shared_ptr<Script>& script() const { return script_; }

  TransportKind kind() const override { return kind_; }
  void send(uint64_t id, Bytes query, uint64_t now_ms) override;
  void cancel(uint64_t id, uint64_t now_ms) override;
  std::vector<TransportEvent> poll(uint64_t now_ms) override;
  void reopen(uint64_t now_ms) override;
  void rebuild_socket(uint64_t now_ms) override;
  void prewarm(uint64_t now_ms) override;
  uint64_t dial_count() const override;
  void update_identity(const Bytes& leaf, uint64_t now_ms) override;

 private:
  TransportKind kind_;
  std::shared_ptr<Script> script_;
};

// The usual engine transport list (DNS over QUIC, DNS over HTTPS, plain UDP) with the scripts
// kept by the test.
struct ScriptedSet {
  std::shared_ptr<Script> doq = std::make_shared<Script>();
  std::shared_ptr<Script> doh = std::make_shared<Script>();
  std::shared_ptr<Script> udp = std::make_shared<Script>();
  std::vector<std::unique_ptr<Transport>> make_transports() const;
  // Has a core built with these hooks take the same transports: the encrypted builder makes
  // the DNS over QUIC and DNS over HTTPS ones, the UDP builder the plain one.
  void install(api::CoreHooks& hooks) const;
  Script& of(TransportKind kind) const;
};

}  // namespace norvale::testing
