// Creation, the protection and mode switches, the projection to ProtectionState and the small
// accessors of the engine.
#include <algorithm>
#include <limits>

#include "engine.h"
#include "fatal.h"

namespace norvale {

Engine::Engine(clock::SharedBootClock clk, SharedDelegate dlg, EngineConfig cfg,
               std::vector<std::unique_ptr<Transport>> ts) {
  if (!clk || !dlg) fatal("engine created without a clock or a delegate");
  clock = std::move(clk);
  delegate = std::move(dlg);
  config = std::move(cfg);
  transports = std::move(ts);

  // A second transport of a kind replaces the first one's record; the three kinds always exist.
  for (const auto& t : transports) {
    if (!t) fatal("engine created with an empty transport slot");
    TransportKind k = t->kind();
    stats.insert_or_assign(k, ranking::TransportStats(k));
    auto& first = first_of_kind[static_cast<size_t>(k)];
    if (!first) first = t.get();
  }
  for (TransportKind k : kAllTransportKinds) stats.try_emplace(k, k);

  wedge.grace_until = read_clock() + health::kGraceMs;
  last_reopen_at = read_clock();
  upstream_id_keys = keyed_hash::random_key();
  warning_ca_trusted = config.warning_ca_trusted;
  identity_present = config.identity_present;
}

void Engine::reset_failure_state() {
  ladder.state = health::RunState::Idle;
  fail_open = false;
  fail_open_fast = false;
  liveness_anchor_at.reset();
  fail_open_since.reset();
  first_race_failure_at.reset();
  race_failures = 0;
  no_internet_latched = false;
  wedge.unserved_since.reset();
  wedge.stall_since.reset();
  wedge.unserved_count = 0;
}

void Engine::set_protection_enabled(bool on) {
  if (on == protection_enabled) return;
  protection_enabled = on;
  uint64_t now = read_clock();
  if (!on) {
    std::vector<uint64_t> ids;
    ids.reserve(races.size());
    for (const auto& [id, race] : races) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      auto it = races.find(id);
      if (it == races.end()) continue;
      // The floor forward ends with the drain below; the race must not hand its clients to it.
      it->second.floor_plain_id.reset();
      fail_query(id, now);
    }
    drain_plain_pending();
    cancel_orphans(now);
    reset_failure_state();
  }
  reproject_state();
}

void Engine::set_warning_ca_trusted(bool trusted) {
  if (trusted == warning_ca_trusted) return;
  warning_ca_trusted = trusted;
  reproject_state();
}

void Engine::set_mode(CoreMode m) {
  if (m == mode) return;
  mode = m;
  if (m == CoreMode::FullVpnActive) reset_failure_state();
  reproject_state();
}

ProtectionState Engine::protection_state() const {
  if (!protection_enabled) return ProtectionState::Disabled;
  if (mode == CoreMode::FullVpnActive) return ProtectionState::Protected;
  if (portal_passthrough) return ProtectionState::PortalPassthrough;
  const ProtectionState secure = warning_ca_trusted ? ProtectionState::Protected : ProtectionState::AwaitingSetup;
  uint64_t now = read_clock();
  if (fail_open && path_satisfied()) {
    bool no_internet = no_internet_latched || (race_failures >= 3 && first_race_failure_at &&
                                               clock::elapsed(now, *first_race_failure_at) >= kNoInternetAfterMs);
    return no_internet ? ProtectionState::NoInternet : ProtectionState::FailOpen;
  }
  if (plain_tier_serving(now)) {
    if (plain_tier_verdict && plain_tier_verdict->fingerprint == network_fingerprint)
      return plain_tier_verdict->filtered ? secure : ProtectionState::FailOpen;
    // The first sentinel gets a moment to prove the plain tier filtered before we say otherwise.
    bool sentinel_pending = sentinel_count == 1 && block_log.block_address && sentinel_sent_at &&
                            clock::elapsed(now, *sentinel_sent_at) < racer::kRaceDeadlineMs;
    return sentinel_pending ? secure : ProtectionState::FailOpen;
  }
  return secure;
}

void Engine::reproject_state() {
  if (fail_open && path_satisfied()) {
    uint64_t now = read_clock();
    if (race_failures >= 3 && first_race_failure_at &&
        clock::elapsed(now, *first_race_failure_at) >= kNoInternetAfterMs)
      no_internet_latched = true;
  }
  ProtectionState state = protection_state();
  auto code = static_cast<uint8_t>(state);
  if (code == last_state) return;
  last_state = code;
  if (state == ProtectionState::NoInternet) telemetry.count("state.no_internet");
  if (state == ProtectionState::AwaitingSetup) telemetry.count("state.awaiting_setup");
  delegate->apply_state(state);
}

void Engine::cancel_orphans(uint64_t now) {
  auto taken = std::move(orphans);
  orphans.clear();
  std::vector<std::pair<uint64_t, TransportKind>> items;
  items.reserve(taken.size());
  for (const auto& [id, orphan] : taken) items.emplace_back(id, orphan.kind);
  std::sort(items.begin(), items.end());
  for (const auto& [id, kind] : items)
    if (Transport* t = transport_of(kind)) t->cancel(id, now);
}

uint64_t Engine::counter(std::string_view name) const { return telemetry.counter(std::string(name)); }

uint64_t Engine::park_ms(uint64_t max) {
  uint64_t now = read_clock();
  auto due = next_deadline_ms(now);
  if (!due) return max;
  return std::clamp<uint64_t>(clock::elapsed(*due, now), 1, std::max<uint64_t>(max, 1));
}

void Engine::note_delivery(bool ok) {
  uint64_t now = read_clock();
  if (ok)
    wedge.stall_since.reset();
  else if (!wedge.stall_since)
    wedge.stall_since = now;
}

void Engine::note_sleep() {
  asleep = true;
  awake = false;
}

std::vector<EngineOut> Engine::take_output() {
  std::vector<EngineOut> taken;
  taken.swap(out);
  return taken;
}

}  // namespace norvale
