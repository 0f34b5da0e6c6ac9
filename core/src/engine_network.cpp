// The engine's reactions to the host's world: network paths, sleep and wake, transport
// reopens, a new client identity, persistence across restarts and shutdown.
#include <algorithm>

#include "engine.h"
#include "local_authority.h"
#include "netaddr.h"
#include "utf8.h"

namespace norvale {

namespace {

constexpr uint64_t kWakeGapMs = 45'000;
constexpr uint64_t kPrewarmRecentMs = 600'000;
constexpr uint64_t kRevalidationSpacingMs = 30'000;
constexpr size_t kMaxConfirmNames = 64;

bool is_apple(Platform platform) { return platform == Platform::Ios || platform == Platform::Macos; }

// The class of one resolver entry of a path, as its counter name.
const char* resolver_class(std::string_view entry) {
  const std::string_view text = netaddr::trim(entry);
  if (text.empty()) return "resolvers.unparsed";
  std::optional<netaddr::IpAddr> ip;
  if (auto socket = netaddr::parse_socket_addr(text)) {
    ip = socket->ip;
  } else {
    std::string_view bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    ip = netaddr::parse_ip(bare);
  }
  if (!ip) return "resolvers.unparsed";
  if (netaddr::is_private_literal(*ip)) return "resolvers.private";
  const bool loopback = ip->v6 ? *ip == netaddr::IpAddr{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}
                               : ip->bytes[0] == 127;
  return loopback ? "resolvers.loopback" : "resolvers.public";
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

void Engine::reset_dial_failures() {
  for (auto& [kind, st] : stats) {
    st.breaker_opened_at_ms.reset();
    st.cooldown_until_ms = 0;
    st.killswitch_until_ms = 0;
    st.consec_fail = 0;
    st.breaker_trips = 0;
  }
}

void Engine::on_path_update(const PathSnapshot& snapshot) {
  const uint64_t now = read_clock();
  std::string fingerprint = snapshot.network_id + "|" + snapshot.interface_signature;
  const bool changed = !network_fingerprint.empty() && network_fingerprint != fingerprint;

  if (changed) {
    // Nothing learnt about the old network says anything about the new one.
    fast_liveness = true;
    last_reopen_at = now;
    router_alive_at.reset();
    portal_probe_sent_at.reset();
    public_probe_verdict.reset();
    fail_open = false;
    fail_open_fast = false;
    liveness_anchor_at.reset();
    fail_open_since.reset();
    race_failures = 0;
    first_race_failure_at.reset();
    no_internet_latched = false;
    wedge.clear_unserved();
    wedge.stall_since.reset();

    if (ladder.running())
      telemetry.ladder_event(*delegate, "network_change", ladder.rungs, false,
                             clock::elapsed(now, ladder.run_started_at), ladder.generation, now);
    ladder.state = health::RunState::Idle;

    plain_tier_verdict.reset();
    local_authority.reset();
    plain_index.clear();
    public_silent_strikes = 0;

    // The old network's counters are reported before anything of the new one is counted.
    telemetry.flush_counters(*delegate, now);
    if (snapshot.dns_servers.empty()) telemetry.count("resolvers.none");
    for (const auto& server : snapshot.dns_servers) telemetry.count(resolver_class(server));

    reload_local_authority_policy();
    sentinel_sent_at.reset();
    sentinel_count = 0;
    advisory_passthrough = false;
    tls_advisory = false;
    reopen_transports(now, false);
    reset_dial_failures();
    telemetry.count("network_change");
  } else if ((!last_path || !last_path->satisfied) && snapshot.satisfied) {
    // The path just became usable: failures seen without one say nothing about the transports.
    reset_dial_failures();
  }
  network_fingerprint = std::move(fingerprint);

  // Captive-portal passthrough.
  const bool apple = is_apple(config.platform);
  const bool looks_like_portal =
      (snapshot.captive_portal && !snapshot.validated) ||
      (advisory_passthrough && (apple ? snapshot.satisfied : !snapshot.validated));
  std::vector<std::string> confirm_names;
  if (looks_like_portal && !portal_passthrough) {
    portal_passthrough = true;
    ++portal_epoch;
    telemetry.count("portal_enter");
  } else if (!looks_like_portal && portal_passthrough) {
    portal_passthrough = false;
    advisory_passthrough = false;
    // Private answers learnt behind the portal are checked again with the network's resolver.
    if (!apple && snapshot.validated && !changed)
      confirm_names = cache.portal_epoch_private_names(portal_epoch, kMaxConfirmNames);
    telemetry.count("portal_epoch_flushed", cache.flush_portal_epochs_up_to(portal_epoch));
  }

  if (snapshot.satisfied && snapshot.dns_servers.empty()) telemetry.count("path.no_resolvers");
  if (!apple && snapshot.validated) advisory_passthrough = false;
  last_path = snapshot;

  for (const auto& name : confirm_names) {
    if (!local_authority_active() || !dns::name_encodable(name)) continue;
    std::vector<racer::Waiter> none;
    if (route_via_local_authority(none, cache::CacheKey{name, 1, 1, false}, dns::build_query(0, name, 1),
                                  std::nullopt, now + kPlainForwardMs, false, true, false, now))
      telemetry.count("local_authority.confirm");
  }
  reproject_state();
}

void Engine::set_tls_advisory(bool on) {
  if (on == tls_advisory) return;
  tls_advisory = on;
  if (on) {
    telemetry.count("tls_advisory_on");
    note_tls_interception_suspected();
    return;
  }
  telemetry.count("tls_advisory_off");
  advisory_passthrough = false;
  // Passthrough held only by the advisory ends with it.
  if (last_path) {
    PathSnapshot path = *last_path;
    on_path_update(path);
  }
}

void Engine::note_tls_interception_suspected() {
  const uint64_t now = read_clock();
  if (!last_path) return;
  const bool apple = is_apple(config.platform);
  if (last_path->validated && !apple) {
    // The host re-checks the network itself; asking more often helps nobody.
    if (!interception_noted_at || clock::elapsed(now, *interception_noted_at) >= kRevalidationSpacingMs) {
      interception_noted_at = now;
      delegate->request_revalidation(last_path->network_id);
    }
  } else if (apple && last_path->satisfied) {
    telemetry.event(*delegate, "tls_interception", "encrypted-DNS cert verification failed; interception suspected",
                    now);
    if (!portal_passthrough) {
      portal_passthrough = true;
      advisory_passthrough = true;
      ++portal_epoch;
      telemetry.count("portal_enter_advisory");
      reproject_state();
    }
  }
}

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
  ladder.rearm_evidence(now);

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
    ranking::TransportStats& st = stat(t->kind());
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

void Engine::restore_persisted() {
  const uint64_t now = read_clock();
  for (TransportKind kind : {TransportKind::Doq, TransportKind::Doh}) {
    auto value = delegate->load(ranking::p95_key(kind));
    if (!value) continue;
    ranking::TransportStats& st = stat(kind);
    for (const auto& [fingerprint, p95] : ranking::parse_p95_text(as_text(*value))) st.seed_p95(fingerprint, p95);
  }
  reload_local_authority_policy();
  if (auto value = delegate->load("ladder.throttle")) {
    std::string text = as_text(*value);
    if (utf8::valid(text)) ladder.seed_throttle(text, now);
  }
}

void Engine::reload_local_authority_policy() {
  auto value = delegate->load("policy.local_authority");
  std::string text = value ? as_text(*value) : std::string();
  if (!value || !utf8::valid(text)) {
    if (!local_authority_policy_on) telemetry.count("local_authority.policy_on");
    local_authority_policy_on = true;
    return;
  }
  const std::string_view word = netaddr::trim(text);
  const bool off = word == "false" || word == "off" || word == "0";
  if (off == local_authority_policy_on) telemetry.count(off ? "local_authority.policy_off" : "local_authority.policy_on");
  local_authority_policy_on = !off;
}

void Engine::shutdown() {
  const uint64_t now = read_clock();
  for (const auto& [kind, st] : stats) {
    std::string text = st.export_p95();
    if (!text.empty()) delegate->persist(ranking::p95_key(kind), Bytes(text.begin(), text.end()));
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
