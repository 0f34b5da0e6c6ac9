// The engine's reactions to the host's world: network paths, sleep and wake, transport
// reopens, a new client identity, persistence across restarts and shutdown.
#include <algorithm>

#include "engine.h"
#include "local_authority.h"
#include "netaddr.h"
#include "utf8.h"

namespace norvale {

namespace {

// A wake at least this long after the last send is treated as having killed idle connections; with
// a last send at 100000 and a wake at 150000, the 50000 ms gap reopens the transports.
constexpr uint64_t kWakeGapMs = 45'000;
// Transports are prewarmed on wake only if a client asked something within this window.
constexpr uint64_t kPrewarmRecentMs = 600'000;
// Revalidation requests to the host are spaced at least this far apart.
constexpr uint64_t kRevalidationSpacingMs = 30'000;
// Caps how many private names learnt behind a portal are confirmed when it is left.
constexpr size_t kMaxConfirmNames = 64;

bool is_apple(Platform platform) { return platform == Platform::Ios || platform == Platform::Macos; }

// The class of one resolver entry of a path, as its counter name.
const char* resolver_class(std::string_view entry) {
  // Maps one resolver entry to a counter name. An entry that trims to nothing, or that parses
  // neither as a socket address nor as a bare IP, counts as unparsed.
  const std::string_view text = netaddr::trim(entry);
  if (text.empty()) return "resolvers.unparsed";
  std::optional<netaddr::IpAddr> ip;
  if (auto socket = netaddr::parse_socket_addr(text)) {
    ip = socket->ip;
  } else {
    std::string_view bare = text;
    // A bracketed literal such as "[::1]" without a port loses its brackets before it is parsed as
    // a plain IP.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    ip = netaddr::parse_ip(bare);
  }
  if (!ip) return "resolvers.unparsed";
  // Private addresses are classed before the loopback test, so an address that is both counts as
  // private.
  if (netaddr::is_private_literal(*ip)) return "resolvers.private";
  // Loopback means exactly ::1 for IPv6, or any IPv4 address whose first byte is 127.
  const bool loopback = ip->v6 ? *ip == netaddr::IpAddr{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}
                               : ip->bytes[0] == 127;
  return loopback ? "resolvers.loopback" : "resolvers.public";
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Unlike reopen_transports, this also zeroes the failure streak and breaker trip count, and it
// leaves the generation alone.
void Engine::reset_dial_failures() {
  for (auto& [kind, st] : stats_) {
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
  // An empty stored fingerprint means no path has been seen yet, so the first snapshot never
  // counts as a network change.
  const bool changed = !network_.fingerprint.empty() && network_.fingerprint != fingerprint;
  if (changed) {
    forget_old_network(snapshot, now);
  } else if ((!network_.path || !network_.path->satisfied) && snapshot.satisfied) {
    // The path just became usable: failures seen without one say nothing about the transports.
    reset_dial_failures();
  }
  network_.fingerprint = std::move(fingerprint);
  // Runs before network_.path is replaced. The names it returns are confirmed only after the new
  // path is stored.
  const std::vector<std::string> confirm_names = update_portal_passthrough(snapshot, changed);
  if (snapshot.satisfied && snapshot.dns_servers.empty()) telemetry_.count("path.no_resolvers");
  network_.path = snapshot;
  confirm_private_names(confirm_names, now);
  reproject_state();
}

// Nothing learnt about the old network says anything about the new one.
void Engine::forget_old_network(const PathSnapshot& snapshot, uint64_t now) {
  activity_.fast_liveness = true;
  activity_.last_reopen_at = now;
  portal_.router_alive_at.reset();
  portal_.probe_sent_at.reset();
  portal_.public_probe.reset();
  failures_.clear();
  wedge_.clear();

  // A running repair run is reported as ended by the network change, then dropped to Idle.
  if (ladder_.running())
    telemetry_.ladder_event(*delegate_, "network_change", ladder_.rungs, false,
                            clock::elapsed(now, ladder_.run_started_at), ladder_.generation, now);
  ladder_.state = health::RunState::Idle;

  plain_tier_.verdict.reset();
  local_authority_.reset();
  plain_.index.clear();
  plain_.public_silent_strikes = 0;

  // The old network's counters are reported before anything of the new one is counted.
  telemetry_.flush_counters(*delegate_, now);
  if (snapshot.dns_servers.empty()) telemetry_.count("resolvers.none");
  for (const auto& server : snapshot.dns_servers) telemetry_.count(resolver_class(server));

  reload_local_authority_policy();
  plain_tier_.sentinel_sent_at.reset();
  plain_tier_.sentinel_count = 0;
  portal_.advisory = false;
  switches_.tls_advisory = false;
  // reopen_transports clears breakers and cooldowns but keeps failure streaks; the reset after it
  // clears those too.
  reopen_transports(now, false);
  reset_dial_failures();
  telemetry_.count("network_change");
}

// Enters or leaves captive-portal passthrough; on leaving a validated path of the same network,
// the private names learnt behind the portal (to be confirmed with the network's resolver).
std::vector<std::string> Engine::update_portal_passthrough(const PathSnapshot& snapshot, bool changed) {
  const bool apple = is_apple(config_.platform);
  // A host-flagged, unvalidated captive portal qualifies. So does a held advisory: on Apple
  // platforms while the path is satisfied, elsewhere until the path validates.
  const bool looks_like_portal = (snapshot.captive_portal && !snapshot.validated) ||
                                 (portal_.advisory && (apple ? snapshot.satisfied : !snapshot.validated));
  std::vector<std::string> confirm_names;
  if (looks_like_portal && !portal_.passthrough) {
    portal_.passthrough = true;
    // A new epoch makes answers learnt behind this portal distinguishable from earlier ones.
    ++portal_.epoch;
    telemetry_.count("portal_enter");
  } else if (!looks_like_portal && portal_.passthrough) {
    portal_.passthrough = false;
    portal_.advisory = false;
    // The names are collected before the flush below removes their epochs.
    if (!apple && snapshot.validated && !changed)
      confirm_names = cache_.portal_epoch_private_names(portal_.epoch, kMaxConfirmNames);
    telemetry_.count("portal_epoch_flushed", cache_.flush_portal_epochs_up_to(portal_.epoch));
  }
  // On non-Apple platforms a validated path drops the advisory even when passthrough did not
  // change.
  if (!apple && snapshot.validated) portal_.advisory = false;
  return confirm_names;
}

// Private answers learnt behind the portal are checked again with the network's resolver.
void Engine::confirm_private_names(const std::vector<std::string>& names, uint64_t now) {
  // Each name goes out as an A query with no waiters and a plain-forward deadline. Names that
  // cannot be encoded are skipped, and so is every name while local authority is inactive.
  for (const auto& name : names) {
    if (!local_authority_active() || !dns::name_encodable(name)) continue;
    std::vector<racer::Waiter> none;
    if (route_via_local_authority(none, cache::CacheKey{name, 1, 1, false}, dns::build_query(0, name, 1),
                                  std::nullopt, now + kPlainForwardMs, false, true, false, now))
      telemetry_.count("local_authority.confirm");
  }
}

void Engine::set_tls_advisory(bool on) {
  // Setting the current value again does nothing.
  if (on == switches_.tls_advisory) return;
  switches_.tls_advisory = on;
  if (on) {
    telemetry_.count("tls_advisory_on");
    note_tls_interception_suspected();
    return;
  }
  telemetry_.count("tls_advisory_off");
  portal_.advisory = false;
  // Passthrough held only by the advisory ends with it.
  if (network_.path) {
    // The path is copied because on_path_update overwrites network_.path. Replaying it recomputes
    // the portal verdict now that the advisory is gone.
    PathSnapshot path = *network_.path;
    on_path_update(path);
  }
}

void Engine::note_tls_interception_suspected() {
  const uint64_t now = read_clock();
  if (!network_.path) return;
  const bool apple = is_apple(config_.platform);
  // On a validated non-Apple path, the host is asked to revalidate at most once per spacing. A
  // satisfied Apple path enters passthrough under a new epoch instead. Any other path does nothing
  // beyond the early return.
  if (network_.path->validated && !apple) {
    // The host re-checks the network itself; asking more often helps nobody.
    if (!network_.interception_noted_at || clock::elapsed(now, *network_.interception_noted_at) >= kRevalidationSpacingMs) {
      network_.interception_noted_at = now;
      delegate_->request_revalidation(network_.path->network_id);
    }
  } else if (apple && network_.path->satisfied) {
    telemetry_.event(*delegate_, "tls_interception", "encrypted-DNS cert verification failed; interception suspected",
                    now);
    if (!portal_.passthrough) {
      portal_.passthrough = true;
      portal_.advisory = true;
      ++portal_.epoch;
      telemetry_.count("portal_enter_advisory");
      reproject_state();
    }
  }
}

std::vector<EngineOut> Engine::on_wake(WakeSource source) {
  const uint64_t now = read_clock();
  activity_.asleep = false;
  // A system wake does not mark the device awake on Android; only a screen-on does there.
  if (source == WakeSource::ScreenOn || (source == WakeSource::SystemWake && config_.platform != Platform::Android))
    activity_.awake = true;
  wedge_.clear_unserved();
  // An open delivery stall is restarted from the wake, so time spent asleep does not count toward
  // it.
  if (wedge_.stall_since) wedge_.stall_since = now;
  failures_.restart_after_wake();
  ladder_.rearm_evidence(now);

  // Connections idle across a long sleep are most likely dead.
  if (activity_.last_send_at && clock::elapsed(now, *activity_.last_send_at) >= kWakeGapMs) {
    telemetry_.count("wake_gap_reopen");
    reopen_transports(now, false);
    activity_.last_send_at = now;
    activity_.transports_idle_closed = false;
  }
  // A liveness probe is fired only in DNS-only mode with protection on and a satisfied path, no
  // more often than the reprobe spacing.
  if (switches_.protection_enabled && switches_.mode == CoreMode::DnsOnly && path_satisfied() &&
      (!probes_.fail_open_reprobe_at || clock::elapsed(now, *probes_.fail_open_reprobe_at) >= health::kReprobeSpacingMs)) {
    probes_.fail_open_reprobe_at = now;
    fire_liveness_probe();
  }
  // Only transports currently allowed to dial are prewarmed.
  if (switches_.protection_enabled && activity_.last_client_query_at && clock::elapsed(now, *activity_.last_client_query_at) <= kPrewarmRecentMs) {
    for (const auto& t : transports_)
      if (stat(t->kind()).may_dial(now)) t->prewarm(now);
    activity_.last_send_at = now;
    activity_.transports_idle_closed = false;
  }
  return tick();
}

void Engine::reopen_transports(uint64_t now, bool rebuild_sockets) {
  // Orphans are cancelled first; their late answers would belong to the old connections.
  cancel_orphans(now);
  for (const auto& t : transports_) {
    ranking::TransportStats& st = stat(t->kind());
    // The generation bump marks results of older sends as stale. Failure streaks are kept here.
    ++st.generation;
    st.breaker_opened_at_ms.reset();
    st.cooldown_until_ms = 0;
    st.killswitch_until_ms = 0;
  }
  for (const auto& t : transports_) {
    Transport* first = transport_of(t->kind());
    if (rebuild_sockets)
      first->rebuild_socket(now);
    else
      first->reopen(now);
  }
  // Every exchange in flight is sent again on the reopened connection; late results of the
  // old sends are ignored.
  for (uint64_t race_id : sorted_race_ids()) {
    auto it = races_.by_id.find(race_id);
    if (it == races_.by_id.end()) continue;
    std::vector<std::pair<uint64_t, TransportKind>> in_flight;
    // Attempts are copied out first because taking and redispatching them changes the same attempt
    // map.
    for (const auto& [attempt_id, attempt] : it->second.attempts) in_flight.emplace_back(attempt_id, attempt.kind);
    for (const auto& [attempt_id, kind] : in_flight) {
      races_.attempt_owner.erase(attempt_id);
      it->second.attempts.take(attempt_id);
      it->second.superseded_attempts.push_back(attempt_id);
      if (Transport* t = transport_of(kind)) t->cancel(attempt_id, now);
    }
    // Each race gets one fresh attempt per superseded one, of the same kind.
    for (const auto& [attempt_id, kind] : in_flight) dispatch_attempt(race_id, kind, now);
  }
}

void Engine::update_identity(const Bytes& certificate, uint64_t now) {
  for (const auto& t : transports_) t->update_identity(certificate, now);
  // An empty certificate marks the identity as absent.
  switches_.identity_present = !certificate.empty();
  activity_.sign_fail_streak = 0;
  telemetry_.count("identity.rotated");
  // Connections are reopened so they present the new identity.
  reopen_transports(now, false);
}

void Engine::restore_persisted() {
  const uint64_t now = read_clock();
  // Latency seeds are restored only for DoQ and DoH.
  for (TransportKind kind : {TransportKind::Doq, TransportKind::Doh}) {
    auto value = delegate_->load(ranking::p95_key(kind));
    if (!value) continue;
    ranking::TransportStats& st = stat(kind);
    for (const auto& [fingerprint, p95] : ranking::parse_p95_text(as_text(*value))) st.seed_p95(fingerprint, p95);
  }
  reload_local_authority_policy();
  if (auto value = delegate_->load("ladder.throttle")) {
    std::string text = as_text(*value);
    // Throttle text that is not valid UTF-8 is ignored, leaving the throttle unseeded.
    if (utf8::valid(text)) ladder_.seed_throttle(text, now);
  }
}

void Engine::reload_local_authority_policy() {
  auto value = delegate_->load("policy.local_authority");
  std::string text = value ? as_text(*value) : std::string();
  // A missing or non-UTF-8 policy leaves local authority on.
  if (!value || !utf8::valid(text)) {
    if (!switches_.local_authority_policy_on) telemetry_.count("local_authority.policy_on");
    switches_.local_authority_policy_on = true;
    return;
  }
  const std::string_view word = netaddr::trim(text);
  // Only "false", "off" or "0" after trimming turn it off; any other text turns it on.
  const bool off = word == "false" || word == "off" || word == "0";
  // Counted only when the value flips: off equal to the old on-flag means a change.
  if (off == switches_.local_authority_policy_on) telemetry_.count(off ? "local_authority.policy_off" : "local_authority.policy_on");
  switches_.local_authority_policy_on = !off;
}

void Engine::shutdown() {
  const uint64_t now = read_clock();
  for (const auto& [kind, st] : stats_) {
    // Latency estimates are persisted first, and empty exports are not written.
    std::string text = st.export_p95();
    if (!text.empty()) delegate_->persist(ranking::p95_key(kind), Bytes(text.begin(), text.end()));
  }
  // Failing every race may answer from cache or start floor forwards. The drain that follows then
  // answers those forwards and every other pending plain entry.
  for (uint64_t id : sorted_race_ids()) fail_query(id, now);
  drain_plain_pending();
  // Attempts that retire_race left running as orphans are cancelled here.
  cancel_orphans(now);
  // The flush comes last so it includes the counts from failing and draining.
  telemetry_.flush_counters(*delegate_, now);
}

// Records only the time of the latest non-DNS traffic.
void Engine::note_non_dns_traffic() { activity_.non_dns_seen_at = read_clock(); }

void Engine::count_detached_drop() { telemetry_.count("tun_detached_drop"); }

void Engine::count_truncated_tunnel_reply() { telemetry_.count("tun_reply_truncated"); }

void Engine::count_sinkholed_non_dns() { telemetry_.count("sinkholed_non_dns_dropped"); }

void Engine::count_plain_forward_rejected() { telemetry_.count("plain_forward_rejected"); }

void Engine::count_plain_forward_spawn_failed() { telemetry_.count("plain_forward_spawn_failed"); }

}  // namespace norvale
