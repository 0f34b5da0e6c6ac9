/*
 * Implements the scripted transports. Each ScriptedTransport forwards its calls to a Script, which
 * records them and queues the events that poll returns. All Script state sits behind Script::mu_,
 * which the transport locks directly. ScriptedSet holds one Script per kind and builds transports
 * over them, either as a list or through core hooks, so a test keeps its Script handles while the
 * core owns the transports.
 */
#include "support/scripted_transport.h"

#include <iterator>

#include "api.h"
#include "fatal.h"

namespace norvale::testing {

void Script::push(TransportEvent event) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(event));
}

void Script::set_on_send(SendHook hook) {
  std::lock_guard lock(mu_);
  on_send_ = std::move(hook);
}

void Script::set_dial_count(uint64_t n) {
  std::lock_guard lock(mu_);
  dial_count_ = n;
}

std::vector<SentQuery> Script::sends() const {
  std::lock_guard lock(mu_);
  return sends_;
}

std::vector<CancelledQuery> Script::cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

std::vector<uint64_t> Script::reopens() const {
  std::lock_guard lock(mu_);
  return reopens_;
}

std::vector<uint64_t> Script::rebuilds() const {
  std::lock_guard lock(mu_);
  return rebuilds_;
}

std::vector<uint64_t> Script::prewarms() const {
  std::lock_guard lock(mu_);
  return prewarms_;
}

std::vector<IdentityUpdate> Script::identity_updates() const {
  std::lock_guard lock(mu_);
  return identity_updates_;
}

uint64_t Script::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

size_t Script::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t Script::last_send_id() const {
  std::lock_guard lock(mu_);
  // Zero when nothing has been sent yet.
  return sends_.empty() ? 0 : sends_.back().id;
}

// The event queue, send hook and dial count are left in place.
void Script::clear_records() {
  std::lock_guard lock(mu_);
  sends_.clear();
  cancels_.clear();
  reopens_.clear();
  rebuilds_.clear();
  prewarms_.clear();
  identity_updates_.clear();
  polls_ = 0;
}

void ScriptedTransport::send(uint64_t id, Bytes query, uint64_t now_ms) {
  SentQuery sent{id, std::move(query), now_ms};
  Script::SendHook hook;
  {
    std::lock_guard lock(script_->mu_);
    script_->sends_.push_back(sent);
    // The hook is copied here and called after the lock is released, so it can push events or read
    // records on the same Script without deadlocking.
    hook = script_->on_send_;
  }
  if (hook) hook(*script_, sent);
}

void ScriptedTransport::cancel(uint64_t id, uint64_t now_ms) {
  std::lock_guard lock(script_->mu_);
  script_->cancels_.push_back({id, now_ms});
}

// Drains the whole queue at once, in push order. The time argument is ignored, so scripted events
// are delivered whatever the clock says.
std::vector<TransportEvent> ScriptedTransport::poll(uint64_t) {
  std::lock_guard lock(script_->mu_);
  ++script_->polls_;
  std::vector<TransportEvent> events(std::make_move_iterator(script_->queue_.begin()),
                                     std::make_move_iterator(script_->queue_.end()));
  script_->queue_.clear();
  return events;
}

void ScriptedTransport::reopen(uint64_t now_ms) {
  std::lock_guard lock(script_->mu_);
  script_->reopens_.push_back(now_ms);
}

void ScriptedTransport::rebuild_socket(uint64_t now_ms) {
  std::lock_guard lock(script_->mu_);
  script_->rebuilds_.push_back(now_ms);
}

void ScriptedTransport::prewarm(uint64_t now_ms) {
  std::lock_guard lock(script_->mu_);
  script_->prewarms_.push_back(now_ms);
}

uint64_t ScriptedTransport::dial_count() const {
  std::lock_guard lock(script_->mu_);
  return script_->dial_count_;
}

void ScriptedTransport::update_identity(const Bytes& leaf, uint64_t now_ms) {
  std::lock_guard lock(script_->mu_);
  script_->identity_updates_.push_back({leaf, now_ms});
}

// The list is always in the order DoQ, DoH, UDP.
std::vector<std::unique_ptr<Transport>> ScriptedSet::make_transports() const {
  std::vector<std::unique_ptr<Transport>> list;
  list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doq, doq));
  list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doh, doh));
  list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Udp, udp));
  return list;
}

void ScriptedSet::install(api::CoreHooks& hooks) const {
  // Each lambda captures a copy of the set, so the transports built later by the core share the
  // test's Scripts.
  hooks.encrypted = [s = *this](const CoreConfig&, SharedDelegate, channel::WakeSender) {
    std::vector<std::unique_ptr<Transport>> out;
    out.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doq, s.doq));
    out.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doh, s.doh));
    return out;
  };
  // UDP transports are built by their own hook, apart from the encrypted ones.
  hooks.udp = [s = *this](const CoreConfig&, SharedDelegate, channel::WakeSender) {
    std::vector<std::unique_ptr<Transport>> out;
    out.push_back(std::make_unique<ScriptedTransport>(TransportKind::Udp, s.udp));
    return out;
  };
}

Script& ScriptedSet::of(TransportKind kind) const {
  switch (kind) {
    case TransportKind::Doq: return *doq;
    case TransportKind::Doh: return *doh;
    case TransportKind::Udp: return *udp;
  }
  // Reached only for a kind outside the three handled cases.
  fatal("unknown transport kind");
}

}  // namespace norvale::testing
