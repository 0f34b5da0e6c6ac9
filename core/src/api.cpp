// The core object: creation, the host calls, shutdown and one-shot resolves.
#include "api.h"

#include <system_error>
#include <utility>

#include "consts.h"
#include "dns.h"
#include "local.h"
#include "server_addr.h"
#include "threads.h"
#include "transport_live.h"

namespace norvale {

namespace api {

void run_driver(channel::WakeReceiver wake_rx, channel::Receiver<plain_forward::PlainResult> plain_rx,
                std::shared_ptr<Flags> flags, std::shared_ptr<LockedInner> inner, clock::SharedBootClock clock);

// ---- Reply slots --------------------------------------------------------------------------

void ReplySlot::complete(Bytes bytes) {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu);
    if (answer || closed) return;
    answer = std::move(bytes);
    ready = std::move(on_ready);
  }
  cv.notify_all();
  if (ready) ready();
}

void ReplySlot::close() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu);
    if (answer || closed) return;
    closed = true;
    ready = std::move(on_ready);
  }
  cv.notify_all();
  if (ready) ready();
}

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    if (slot_) slot_->close();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->close();
}

void ReplySender::complete(Bytes bytes) {
  if (!slot_) return;
  slot_->complete(std::move(bytes));
  slot_.reset();
}

// ---- Inner and its lock -------------------------------------------------------------------

Inner::Inner(clock::SharedBootClock clock, SharedDelegate dlg, EngineConfig config,
             std::vector<std::unique_ptr<Transport>> transports, plain_forward::Pool pool)
    : engine(std::move(clock), dlg, std::move(config), std::move(transports)),
      plain(std::move(pool)),
      delegate(std::move(dlg)) {}

LockedInner::Guard::Guard(LockedInner& owner, bool refuse_poisoned)
    : owner_(owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {
  if (refuse_poisoned && owner_.poisoned()) throw InternalFault("core lock poisoned by an earlier fault");
}

LockedInner::Guard::~Guard() {
  // Leaving through an exception may leave the engine half-changed.
  if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_.store(true, std::memory_order_release);
}

// ---- Encrypted transports ----------------------------------------------------------------

std::vector<std::unique_ptr<Transport>> build_encrypted_transports(const CoreConfig& config, SharedDelegate delegate,
                                                                   channel::WakeSender wake) {
  return transport_live::build(config, std::move(delegate), std::move(wake));
}

// ---- Creation -----------------------------------------------------------------------------

namespace {

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::Android: return "android";
    case Platform::Ios: return "ios";
    case Platform::Macos: return "macos";
    case Platform::Windows: return "windows";
  }
  return "macos";
}

std::shared_ptr<identity::service::IdentityService> make_identity(const CoreConfig& config,
                                                                  const SharedDelegate& delegate,
                                                                  const clock::SharedBootClock& boot,
                                                                  const CoreHooks& hooks) {
  const std::string api_host = config.api_host.empty() ? std::string(consts::kApiHost) : config.api_host;
  std::shared_ptr<identity::client::EnrollTransport> transport =
      hooks.enroll ? hooks.enroll(api_host, config.ca_certs_der, delegate)
                   : std::make_shared<identity::client::H2EnrollClient>(api_host, config.ca_certs_der, delegate);
  identity::service::IdentitySettings settings{config.device_id, std::string(platform_name(config.platform)),
                                               config.app_version, config.os_version, api_host};
  std::shared_ptr<const clock::WallClock> wall =
      hooks.wall_clock ? hooks.wall_clock : std::make_shared<clock::OsWallClock>();
  return std::make_shared<identity::service::IdentityService>(config.persist_dir, std::move(settings), delegate,
                                                              std::move(transport), std::move(wall), boot,
                                                              hooks.identity_sleep);
}

// Resolver texts that name no IP address (with an optional port) can carry no query: every
// transport would skip them silently. The host hears of them once, at creation.
void report_unusable_resolvers(const std::vector<std::string>& servers, ShellDelegate& delegate, uint64_t now) {
  constexpr size_t kNamedAtMost = 8;
  std::string list;
  size_t unusable = 0;
  for (const std::string& text : servers) {
    // Whether a text is an address does not depend on the port it would default to.
    if (server_addr::parse_server_addr(text, 53)) continue;
    if (++unusable > kNamedAtMost) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + local::printable_name(text) + "\"";
  }
  if (unusable == 0) return;
  if (unusable > kNamedAtMost) list += " and " + std::to_string(unusable - kNamedAtMost) + " more";
  delegate.emit_event(TelemetryEvent{std::string(kResolverUnusableKey),
                                     "resolver addresses unusable, ignored (each must be an IP address with an "
                                     "optional port): " + list,
                                     0, now});
}

std::unique_ptr<CoreState> build_state(CoreConfig config, SharedDelegate delegate, CoreSettings settings,
                                       CoreHooks hooks) {
  auto state = std::make_unique<CoreState>();
  // 1. The boot clock.
  state->clock = hooks.clock ? hooks.clock : std::make_shared<clock::OsBootClock>();
  // 2. The identity service, when the configuration names a device and where to keep its files.
  if (!config.device_id.empty() && !config.persist_dir.empty()) {
    state->identity = make_identity(config, delegate, state->clock, hooks);
    // A configured certificate stays; otherwise the stored leaf is the one to present.
    if (config.client_cert_der.empty()) {
      if (auto leaf = state->identity->current_leaf()) config.client_cert_der = std::move(*leaf);
    }
  }
  // 3. The plain-result channel, then the wake channel.
  auto [plain_tx, plain_rx] = channel::open<plain_forward::PlainResult>();
  auto [wake_tx, wake_rx] = channel::open_wake();
  report_unusable_resolvers(config.anycast_servers, *delegate, state->clock->now_ms());
  // 4. The encrypted transports, then plain UDP last.
  const TransportBuilder& encrypted = hooks.encrypted ? hooks.encrypted : TransportBuilder(build_encrypted_transports);
  std::vector<std::unique_ptr<Transport>> transports = encrypted(config, delegate, wake_tx);
  if (hooks.udp) {
    for (auto& t : hooks.udp(config, delegate, wake_tx)) transports.push_back(std::move(t));
  } else {
    // Exchanges on real sockets run on the system's boot clock, whatever clock the engine has.
    transports.push_back(std::make_unique<transport_udp::LiveUdp>(config, delegate, wake_tx, hooks.udp_options));
  }
  // 5. The engine, restored from what the host persisted.
  EngineConfig engine_config;
  engine_config.discovery_domain = config.discovery_domain;
  engine_config.anycast_servers = config.anycast_servers;
  engine_config.warning_ca_trusted = config.warning_ca_trusted;
  engine_config.identity_present = !config.client_cert_der.empty();
  engine_config.platform = config.platform;
  engine_config.public_resolvers = std::move(settings.public_resolvers);
  plain_forward::Pool pool(plain_forward::PlainSink{std::move(plain_tx), wake_tx},
                           hooks.plain_clock ? hooks.plain_clock : std::make_shared<clock::OsBootClock>(),
                           hooks.plain_timing);
  auto inner = std::make_unique<Inner>(state->clock, delegate, std::move(engine_config), std::move(transports),
                                       std::move(pool));
  inner->engine.restore_persisted();
  // 6. The one mutex; 7. the flags and the tick count.
  state->inner = std::make_shared<LockedInner>(std::move(inner));
  state->flags = std::make_shared<Flags>();
  state->wake = std::move(wake_tx);
  // 8. The driver thread, last.
  try {
    state->driver = std::thread(run_driver, std::move(wake_rx), std::move(plain_rx), state->flags, state->inner,
                                state->clock);
  } catch (const std::system_error& e) {
    throw InternalFault(std::string("driver thread could not be started: ") + e.what());
  }
  return state;
}

// The common shape of a host call that feeds the engine.
template <typename F>
void feed(CoreState* s, bool dispatch, bool wake, F&& engine_call) {
  if (!s || s->flags->shut_down.load(std::memory_order_acquire)) return;
  within_fault_boundary([&] {
    auto inner = s->inner->lock();
    engine_call(*inner);
    if (dispatch) inner->dispatch(inner->engine.take_output());
  });
  // The driver only needs to look at the engine again, not at once: a stream of calls makes
  // one tick per coalescing window rather than one each.
  if (wake) s->wake.wake_coalesced();
}

}  // namespace

Core make_core(CoreConfig config, SharedDelegate delegate, CoreSettings settings, CoreHooks hooks) {
  return CoreAccess::construct(within_fault_boundary([&] {
    return build_state(std::move(config), std::move(delegate), std::move(settings), std::move(hooks));
  }));
}

void CoreAccess::wake(Core& core) { core.state_->wake.wake(); }

}  // namespace api

// ---- The host's API -----------------------------------------------------------------------

std::vector<std::string> CoreSettings::default_public_resolvers() {
  return {consts::kPublicResolvers.begin(), consts::kPublicResolvers.end()};
}

PendingAnswer::PendingAnswer(std::shared_ptr<api::ReplySlot> slot, Bytes query)
    : slot_(std::move(slot)), query_(std::move(query)) {}

Bytes PendingAnswer::wait() {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait(lock, [&] { return slot_->answer || slot_->closed; });
  if (slot_->answer) return *slot_->answer;
  return dns::synth_servfail(query_);
}

std::optional<Bytes> PendingAnswer::wait_for(uint64_t budget_ms) {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait_for(lock, std::chrono::milliseconds(budget_ms), [&] { return slot_->answer || slot_->closed; });
  if (slot_->answer) return *slot_->answer;
  if (slot_->closed) return dns::synth_servfail(query_);
  return std::nullopt;
}

bool PendingAnswer::ready() const {
  std::lock_guard lock(slot_->mu);
  return slot_->answer || slot_->closed;
}

void PendingAnswer::on_ready(std::function<void()> callback) {
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->answer && !slot_->closed) {
      slot_->on_ready = std::move(callback);
      return;
    }
  }
  if (callback) callback();
}

Core::Core(CoreConfig config, SharedDelegate delegate, CoreSettings settings)
    : Core(api::within_fault_boundary([&] {
        return api::build_state(std::move(config), std::move(delegate), std::move(settings), {});
      })) {}

Core::Core(std::unique_ptr<api::CoreState> state) : state_(std::move(state)) {}

Core::Core(Core&&) noexcept = default;

Core::~Core() {
  if (!state_) return;
  // Only the host's reference ends here: a core that was not shut down keeps its driver.
  std::lock_guard lock(state_->driver_mu);
  if (state_->driver.joinable()) state_->driver.detach();
}

void Core::submit_packet(std::span<const uint8_t> packet) {
  api::feed(state_.get(), false, true, [&](api::Inner& inner) {
    packet::Classified c = packet::classify(packet);
    if (auto* q = std::get_if<packet::Query>(&c)) {
      const uint64_t client_id = inner.engine.submit_query(std::move(q->payload));
      inner.dispatch_query(client_id, q->flow);
    } else if (auto* r = std::get_if<packet::Reply>(&c)) {
      inner.delegate->write_packet(r->packet);
    } else if (std::holds_alternative<packet::NonDns>(c)) {
      inner.engine.note_non_dns_traffic();
      inner.engine.count_sinkholed_non_dns();
    }
  });
}

void Core::on_path_update(PathSnapshot path) {
  api::feed(state_.get(), true, true, [&](api::Inner& inner) { inner.engine.on_path_update(path); });
}

void Core::on_wake(WakeSource source) {
  api::feed(state_.get(), false, true,
            [&](api::Inner& inner) { inner.dispatch(inner.engine.on_wake(source)); });
}

void Core::on_sleep() {
  api::feed(state_.get(), false, false, [](api::Inner& inner) { inner.engine.note_sleep(); });
}

void Core::set_protection_enabled(bool on) {
  api::feed(state_.get(), true, true, [&](api::Inner& inner) { inner.engine.set_protection_enabled(on); });
}

void Core::set_mode(CoreMode mode) {
  api::feed(state_.get(), false, true, [&](api::Inner& inner) { inner.engine.set_mode(mode); });
}

void Core::set_warning_ca_trusted(bool trusted) {
  api::feed(state_.get(), false, true, [&](api::Inner& inner) { inner.engine.set_warning_ca_trusted(trusted); });
}

void Core::on_tls_advisory(bool interception_suspected) {
  api::feed(state_.get(), true, true,
            [&](api::Inner& inner) { inner.engine.set_tls_advisory(interception_suspected); });
}

void Core::note_portal_host(std::string host) {
  api::feed(state_.get(), true, true, [&](api::Inner& inner) { inner.engine.note_portal_host(host); });
}

void Core::detach_tun() {
  if (!state_) return;
  api::within_fault_boundary([&] { auto inner = state_->inner->lock(); });
}

PendingAnswer Core::resolve(Bytes query) {
  auto slot = std::make_shared<api::ReplySlot>();
  if (is_shut_down()) {
    slot->complete(dns::synth_servfail(query));
    return PendingAnswer(std::move(slot), std::move(query));
  }
  const bool started = api::within_fault_boundary([&] {
    auto inner = state_->inner->lock();
    // A shutdown that ran to its end between the check above and this lock has stopped the
    // driver: nothing would ever answer a query started now.
    if (is_shut_down()) {
      slot->complete(dns::synth_servfail(query));
      return false;
    }
    const uint64_t client_id = inner->engine.submit_query(query);
    // Registered before the dispatch, so that an answer from the cache reaches it.
    inner->resolve_waiters.insert_or_assign(client_id, api::ReplySender(slot));
    inner->dispatch(inner->engine.take_output());
    return true;
  });
  if (started) state_->wake.wake_coalesced();
  return PendingAnswer(std::move(slot), std::move(query));
}

bool Core::is_healthy() const { return state_ && !state_->flags->unhealthy.load(std::memory_order_acquire); }

bool Core::is_shut_down() const { return !state_ || state_->flags->shut_down.load(std::memory_order_acquire); }

uint64_t Core::driver_tick_count() const { return state_ ? state_->flags->ticks.load(std::memory_order_acquire) : 0; }

void Core::shutdown() {
  if (!state_ || state_->flags->shut_down.exchange(true, std::memory_order_acq_rel)) return;
  // First, so that a tick waiting for the network lets go while the rest stops.
  if (state_->identity) state_->identity->stop();
  state_->wake.wake();
  {
    std::lock_guard lock(state_->driver_mu);
    std::thread driver = std::move(state_->driver);
    if (driver.joinable()) driver.join();
  }
  detach_tun();
  api::within_fault_boundary([&] {
    auto inner = state_->inner->lock();
    inner->engine.shutdown();
    inner->dispatch(inner->engine.take_output());
    // Nothing answers after this point: a resolve still waiting gets its SERVFAIL now instead
    // of waiting forever.
    inner->resolve_waiters.clear();
  });
}

uint32_t Core::identity_tick(std::vector<std::string> resolved_ips) {
  using Kind = identity::service::IdentityTickOutcome::Kind;
  const auto service = state_ ? state_->identity : nullptr;
  if (!service) return 3;
  return api::within_fault_boundary([&]() -> uint32_t {
    api::LockedInner& locked = *state_->inner;
    bool wedged = false;
    {
      // The engine counts signing failures of the leaf in use; three in a row mean the keystore
      // has lost its key, which only a re-enrollment mends. A lock left by a fault skips this.
      auto inner = locked.lock_anyway();
      wedged = !locked.poisoned() && inner->engine.has_identity() && inner->engine.signing_failure_streak() >= 3;
    }
    // The note waits for the service's lock, which another thread's tick may hold across its
    // network calls: never with the core's lock held, or DNS would wait as long.
    if (wedged && service->status().has_identity) service->note_keystore_wedged();
    // Outside the core's lock: the service may wait seconds for the network.
    auto outcome = service->tick(resolved_ips);
    if (outcome.kind == Kind::Idle) return 0;
    if (outcome.kind == Kind::AttemptFailed || outcome.kind == Kind::Stopped) return 2;
    {
      auto inner = locked.lock_anyway();
      if (!locked.poisoned()) inner->engine.update_identity(outcome.leaf, state_->clock->now_ms());
    }
    state_->wake.wake_coalesced();
    return 1;
  });
}

bool Core::identity_adopt(Bytes leaf_der, std::string serial_hint, int64_t expires_hint_unix_ms) {
  const auto service = state_ ? state_->identity : nullptr;
  if (!service) return false;
  // The running transports keep what they present: an adopted leaf reaches them at the next
  // creation or with a later new leaf.
  return api::within_fault_boundary([&] {
    return service->reconcile_with_shell_leaf(leaf_der) ||
           service->adopt_if_empty(leaf_der, serial_hint, expires_hint_unix_ms);
  });
}

IdentityStatus Core::identity_status() const {
  const auto service = state_ ? state_->identity : nullptr;
  return service ? service->status() : IdentityStatus{};
}

void Core::identity_note_server_rejected() {
  const auto service = state_ ? state_->identity : nullptr;
  if (service) api::within_fault_boundary([&] { service->note_server_rejected(); });
}

}  // namespace norvale
