// The engine's reactions to the host's world: network paths, sleep and wake, transport
// reopens, a new client identity, persistence across restarts and shutdown.
#include <algorithm>

#include "engine.h"

namespace norvale {

namespace {

constexpr uint64_t kWakeGapMs = 45'000;
constexpr uint64_t kPrewarmRecentMs = 600'000;
constexpr uint64_t kRungSpacingMs = 4'000;

}  // namespace

// Minimal form: the path is remembered (the query path and the tick read it), but a network
// change does not reset anything yet and portal passthrough is not entered or left here.
void Engine::on_path_update(const PathSnapshot& snapshot) {
  network_fingerprint = snapshot.network_id + "|" + snapshot.interface_signature;
  last_path = snapshot;
  reproject_state();
}

// Minimal form: the switch is remembered; the advisory does not change passthrough yet.
void Engine::set_tls_advisory(bool on) { tls_advisory = on; }

// Minimal form: a suspected interception changes nothing yet.
void Engine::note_tls_interception_suspected() {}

std::vector<EngineOut> Engine::on_wake(WakeSource source) {
  const uint64_t now = read_clock();
  asleep = false;
  if (source == WakeSource::ScreenOn || (source == WakeSource::SystemWake && config.platform != Platform::Android))
    awake = true;
  wedge.clear_unserved();
  if (wedge.stall_since) wedge.stall_since = now;
  liveness_anchor_at.reset();
  race_failures = 0;
  first_race_failure_at.reset();
  if (ladder.running()) ladder.next_rung_at = std::max(ladder.next_rung_at, now + kRungSpacingMs);

  // Connections idle across a long sleep are most likely dead.
  if (last_send_at && clock::elapsed(now, *last_send_at) >= kWakeGapMs) {
    telemetry.count("wake_gap_reopen");
    reopen_transports(now, false);
    last_send_at = now;
    transports_idle_closed = false;
  }
  if (protection_enabled && mode == CoreMode::DnsOnly && path_satisfied() &&
      (!probes.fail_open_reprobe_at || clock::elapsed(now, *probes.fail_open_reprobe_at) >= health::kReprobeSpacingMs)) {
    probes.fail_open_reprobe_at = now;
    fire_liveness_probe();
  }
  if (protection_enabled && last_client_query_at && clock::elapsed(now, *last_client_query_at) <= kPrewarmRecentMs) {
    for (const auto& t : transports)
      if (stat(t->kind()).may_dial(now)) t->prewarm(now);
    last_send_at = now;
    transports_idle_closed = false;
  }
  return tick();
}

void Engine::reopen_transports(uint64_t now, bool rebuild_sockets) {
  cancel_orphans(now);
  for (const auto& t : transports) {
    racer::TransportStats& st = stat(t->kind());
    ++st.generation;
    st.breaker_opened_at_ms.reset();
    st.cooldown_until_ms = 0;
    st.killswitch_until_ms = 0;
  }
  for (const auto& t : transports) {
    Transport* first = transport_of(t->kind());
    if (rebuild_sockets)
      first->rebuild_socket(now);
    else
      first->reopen(now);
  }
  // Every exchange in flight is sent again on the reopened connection; late results of the
  // old sends are ignored.
  std::vector<uint64_t> ids;
  ids.reserve(races.size());
  for (const auto& [id, race] : races) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t race_id : ids) {
    auto it = races.find(race_id);
    if (it == races.end()) continue;
    std::vector<std::pair<uint64_t, TransportKind>> in_flight;
    for (const auto& [attempt_id, attempt] : it->second.attempts) in_flight.emplace_back(attempt_id, attempt.kind);
    for (const auto& [attempt_id, kind] : in_flight) {
      attempt_owner.erase(attempt_id);
      it->second.attempts.take(attempt_id);
      it->second.superseded_attempts.push_back(attempt_id);
      if (Transport* t = transport_of(kind)) t->cancel(attempt_id, now);
    }
    for (const auto& [attempt_id, kind] : in_flight) dispatch_attempt(race_id, kind, now);
  }
}

void Engine::update_identity(const Bytes& certificate, uint64_t now) {
  for (const auto& t : transports) t->update_identity(certificate, now);
  identity_present = !certificate.empty();
  sign_fail_streak = 0;
  telemetry.count("identity.rotated");
  reopen_transports(now, false);
}

// Minimal form: nothing persisted is read back yet; every value keeps its default.
void Engine::restore_persisted() {}

// Minimal form: the policy stays at its default (learning on).
void Engine::reload_local_authority_policy() {}

void Engine::shutdown() {
  const uint64_t now = read_clock();
  for (const auto& [kind, st] : stats) {
    std::string text = st.export_p95();
    if (!text.empty()) delegate->persist(racer::p95_key(kind), Bytes(text.begin(), text.end()));
  }
  std::vector<uint64_t> ids;
  ids.reserve(races.size());
  for (const auto& [id, race] : races) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) fail_query(id, now);
  drain_plain_pending();
  cancel_orphans(now);
  telemetry.flush_counters(*delegate, now);
}

void Engine::note_non_dns_traffic() { non_dns_seen_at = read_clock(); }

void Engine::count_detached_drop() { telemetry.count("tun_detached_drop"); }

void Engine::count_sinkholed_non_dns() { telemetry.count("sinkholed_non_dns_dropped"); }

void Engine::count_plain_forward_rejected() { telemetry.count("plain_forward_rejected"); }

void Engine::count_plain_forward_spawn_failed() { telemetry.count("plain_forward_spawn_failed"); }

}  // namespace norvale
