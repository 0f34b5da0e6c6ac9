// The engine's one sink for named counters and keyed, rate-limited events. Counters leave the
// core only through flush_counters ("health.counters"); events go to the host through the
// delegate passed on each call. No lock: the engine's owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "norvale/types.h"

namespace norvale::telemetry {

// The per-key window for event(): an event that comes within 5,000 ms of the same key's last
// delivery is held back and counted. With deliveries from 0, events at 3,000 and 4,999 are held,
// and one at 5,000 goes out with held_back 2.
inline constexpr uint64_t kEventWindowMs = 5'000;

// The complete counter vocabulary of the engine and the core interface, in byte order. The
// per-transport families ("answered.doq"), the plain routes' fallthrough counters and the
// repair rungs are spelled out.
inline constexpr std::string_view kCounterNames[] = {
    "advisory_portal_cleared_encrypted", "answered.doh", "answered.doq", "answered.udp",
    "blocklog_calibration", "breaker_grace.doh", "breaker_grace.doq", "breaker_grace.udp",
    "cache_fresh", "coalesced", "conn_lost.doh", "conn_lost.doq", "conn_lost.udp", "connected.doh",
    "connected.doq", "connected.udp", "dial.breaker_skip", "dial.cooldown_open.doh",
    "dial.cooldown_open.doq", "dial.cooldown_open.udp", "dial.killswitch.doh",
    "dial.killswitch.doq", "dial.killswitch.udp", "dns.do_bit_arrivals", "dns_blocked",
    "fail_open_reprobe", "floor_forward", "floor_public_fallback", "floor_router_first",
    "floor_router_first.public_silent", "floor_served", "floor_served.public",
    "floor_served.router", "hard_failure.doh", "hard_failure.doq", "hard_failure.udp",
    "identity.rotated", "ladder_ended_wedge_cleared", "ladder_run_started", "latch_open_breaker",
    "liveness_probe", "local_authority.admit.confirmed", "local_authority.admit.negative",
    "local_authority.admit.portal", "local_authority.admit.under_suffix",
    "local_authority.block_wins", "local_authority.coalesced", "local_authority.confirm",
    "local_authority.confirm.dropped", "local_authority.evict", "local_authority.forward",
    "local_authority.policy_off", "local_authority.policy_on", "local_authority.portal.dup",
    "local_authority.portal.ignored_expensive", "local_authority.portal.ignored_healthy",
    "local_authority.portal.no_path", "local_authority.portal.policy_off",
    "local_authority.reject.empty", "local_authority.reject.malformed",
    "local_authority.reject.public", "local_authority.route", "local_authority.route.dead_upstream",
    "local_authority.router_silent", "local_authority.served", "local_authority.skip.budget",
    "local_authority.skip.no_verdict", "local_authority.skip.router_silent",
    "local_authority.skip.uncalibrated", "local_authority.skip.validated_denial",
    "local_authority.speculate", "local_authority.speculate.cache",
    "local_authority.speculate.floor", "local_authority.stale_network",
    "local_authority.suppressed", "local_authority.timeout", "local_forward",
    "local_public_fallthrough", "local_served", "lost_by_latency_or_cancel", "network_change",
    "orphan_cache_fill", "orphan_expired", "path.no_resolvers", "path_unreachable.doh",
    "path_unreachable.doq", "path_unreachable.udp", "plain_forward_rejected",
    "plain_forward_spawn_failed", "plain_response_rejected", "plain_response_rejected.portal",
    "plain_response_rejected.strict", "plain_tier.intercepted", "plain_tier.sentinel",
    "plain_tier.unverifiable", "plain_tier.verified", "plain_upstream.first",
    "plain_upstream.served", "portal_enter", "portal_enter_advisory", "portal_enter_blackhole",
    "portal_epoch_flushed", "portal_forward", "portal_late_response_uncached",
    "portal_public_fallthrough", "portal_served", "portal_shape_probe",
    "portal_shape_probe.public_alive", "portal_shape_probe.public_dead", "probe_failed",
    "resolvers.loopback", "resolvers.none", "resolvers.private", "resolvers.public",
    "resolvers.unparsed", "rung.RebuildSockets", "rung.RebuildTun", "rung.ReopenTransports",
    "rung.RestartService", "rung4_suppressed_budget", "rung_suppressed_upstream", "servfail_synth",
    "sign_fail.doh", "sign_fail.doq", "sign_fail.udp", "sign_fail.unenrolled_persistent",
    "sign_fail_persistent", "sinkholed_non_dns_dropped", "stale_served", "state.awaiting_setup",
    "state.no_internet", "timeout.doh", "timeout.doq", "timeout.udp", "tls_advisory_off",
    "tls_advisory_on", "transport_idle_close", "tun_detached_drop", "tun_reply_truncated", "wake_gap_reopen",
};

// Event keys that pass the per-key rate limit.
inline constexpr std::string_view kRateLimitedEventKeys[] = {
    "ladder.start", "ladder.suppressed_upstream", "rung4_suppressed_budget", "sign_fail",
    "sign_fail_persistent", "identity.unenrolled_signing", "plain_tier.intercepted",
    "tls_interception_clear", "tls_interception", "portal_shape", "local_authority.portal",
};

// Event keys delivered straight to the host, never rate-limited here.
inline constexpr std::string_view kDirectEventKeys[] = {
    "health.counters", "ladder.run", "local_authority.admit", "dns_blocked",
};

// The rate-limit record of one event key, made on that key's first event() call and kept for the
// life of the Telemetry.
struct KeyState {
  // Time of the last delivered event. It is empty until the first delivery, so a key's first event
  // always goes out, even when now_ms is 0.
  std::optional<uint64_t> last_emit_ms;
  // Events held back since the last delivery. The next delivered event reports this as held_back,
  // and it then resets to zero.
  uint32_t suppressed = 0;
};

// Counters add up until flush_counters takes them all, so each flushed value is the count since
// the previous flush. Keyed events and ladder runs go to the delegate at call time.
class Telemetry {
 public:
  // Adds n to an existing counter, found without building a string. A new name is stored with n as
  // its value.
  void count(std::string_view name, uint64_t n = 1);
  // Reads a counter without creating it: an unknown or already flushed name gives 0.
  uint64_t counter(std::string_view name) const;
  // Either delivers the message with this key's held-back count or only counts it. The text of a
  // held-back event is lost; only its count survives.
  void event(ShellDelegate& delegate, const std::string& key, std::string message, uint64_t now_ms);
  // Swaps the counters out before building the message, so counts made afterwards start from zero.
  // An empty table sends nothing. For example, {dns_blocked=2, coalesced=5} becomes "coalesced=5
  // dns_blocked=2".
  void flush_counters(ShellDelegate& delegate, uint64_t now_ms);
  // Sends one "ladder.run" event, outside the rate limit, with fixed-order pairs such as
  // "trigger=x rungs=2 recovered=true recovery_ms=1200 generation=7". The trigger is inserted as
  // given.
  void ladder_event(ShellDelegate& delegate, const std::string& trigger, uint32_t rungs, bool recovered,
                    uint64_t recovery_ms, uint64_t generation, uint64_t now_ms);

 private:
  // Grows by one entry for each distinct key ever passed to event().
  std::unordered_map<std::string, KeyState> keys_;
  // Looked up by any text without building a string first: counting is on every query's path.
  struct NameHash {
    using is_transparent = void;
    // Hashes std::string and std::string_view alike, which the heterogeneous lookup with
    // std::equal_to<> relies on.
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Counters = std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>>;
  // Counts since the last flush_counters; names not present read as zero.
  Counters counters_;
};

}  // namespace norvale::telemetry
