// The core's DNS protection state machine. The engine owns no thread, socket, timer or file:
// every operation is a plain call made under the core's one mutex; time comes only from its
// BootClock, host effects go through the ShellDelegate, upstream sends through its Transports,
// and everything meant for a client is appended to its output list of EngineOut items, which
// the core takes after each call (tick hands it over). Transports never call in: their results
// are polled by tick. Plain DNS I/O is the core's job (EngineOut::PlainForward); its replies
// come back through on_plain_response_from.
//
// The class is filled in by concern, one source file each: engine_state.cpp (creation,
// switches, projection), engine_query.cpp (the query path), engine_tick.cpp (the periodic step
// and its deadlines), engine_results.cpp (transport results), engine_fallback.cpp (plain
// forwards and the failure ladder), engine_health.cpp (the repair ladder), engine_network.cpp
// (network changes, wake, reopen, persistence), engine_authority.cpp (local-authority
// forwarding). Its state is a handful of named records (races, plain forwards, the failure run,
// the portal, ...) beside the modules it drives; only the calls a host makes are public.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "blocklog.h"
#include "cache.h"
#include "clock.h"
#include "consts.h"
#include "dns.h"
#include "health.h"
#include "keyed_hash.h"
#include "local_authority.h"
#include "norvale/types.h"
#include "racer.h"
#include "ranking.h"
#include "telemetry.h"
#include "transport.h"

namespace norvale {

inline constexpr size_t kCacheCapacity = 10'000;
inline constexpr uint64_t kPlainForwardMs = 2'000;     // local, portal and probe forwards
inline constexpr uint64_t kOrphanLifetimeMs = 3'000;   // an orphaned attempt may still fill the cache
inline constexpr uint64_t kIdleCloseMs = 300'000;      // transports close after this long unused
inline constexpr uint64_t kBreakerGraceMs = 5'000;     // hard failures ignored after creation or a reopen
inline constexpr uint64_t kPlainTierFreshMs = 90'000;  // a plain UDP success counts as serving this long
inline constexpr uint64_t kSentinelSpacingMs = 60'000;
inline constexpr uint64_t kNoInternetAfterMs = 8'000;

// What the engine is created from (built by the core object from its configuration).
struct EngineConfig {
  std::string discovery_domain;  // names the liveness probe
  std::vector<std::string> anycast_servers;
  bool warning_ca_trusted = false;
  bool identity_present = false;  // the configuration carries a client certificate
  Platform platform = Platform::Android;
  // Where plain routes fall through to without path resolvers, and the floor's public part;
  // the core takes it from its settings (a test points it at loopback).
  std::vector<std::string> public_resolvers{consts::kPublicResolvers.begin(), consts::kPublicResolvers.end()};
};

// One output item: an answer for a client, or a plain DNS forward for the core to perform.
struct EngineOut {
  struct Answer {
    uint64_t id = 0;  // the client id
    Bytes bytes;      // a complete DNS message carrying the client's own DNS id
    bool operator==(const Answer&) const = default;
  };
  // The core sends `query` to the servers over plain UDP and hands the reply back to
  // on_plain_response_from under `id`. With id_only a reply is accepted on its DNS id alone.
  struct PlainForward {
    std::vector<std::string> servers;
    Bytes query;
    uint64_t id = 0;  // the plain id
    bool id_only = false;
    bool operator==(const PlainForward&) const = default;
  };

  std::variant<Answer, PlainForward> item;

  const Answer* as_answer() const { return std::get_if<Answer>(&item); }
  const PlainForward* as_plain_forward() const { return std::get_if<PlainForward>(&item); }
  bool operator==(const EngineOut&) const = default;
};

// One outstanding plain forward, kept under its plain id until its reply, its deadline or a
// drain ends it.
struct PlainPending {
  // A query answered through the network's resolver during captive-portal passthrough.
  struct Portal {
    cache::CacheKey key;
    Bytes query;  // the client's query, with its own DNS id
    uint64_t client_id = 0;
    uint64_t deadline = 0;
    uint64_t epoch = 0;  // portal epoch when sent
    uint16_t client_txid = 0;
  };
  // The plain "floor" forward of a failing race.
  struct Floor {
    std::vector<racer::Waiter> waiters;  // filled when the race hands its clients over
    Bytes query;                         // the race's upstream query
    uint64_t race_id = 0;
    uint64_t deadline = 0;
  };
  // A local name sent to the network's own resolvers.
  struct Local {
    Bytes query;  // the client's query, with its own DNS id
    uint64_t client_id = 0;
    uint64_t deadline = 0;
    uint16_t client_txid = 0;
  };
  // A probe of the public resolvers that recognises a blackholing sign-in page.
  struct PortalProbe {
    Bytes query;
    uint64_t deadline = 0;
  };
  // A question put to the network's resolver to learn whether it owns the name.
  struct Authority {
    std::vector<racer::Waiter> waiters;
    cache::CacheKey question;
    Bytes query;              // sent with a DNS id derived from the plain id
    std::string fingerprint;  // the network it was sent on
    std::optional<Bytes> held_answer;
    uint64_t deadline = 0;
    bool speculative = false;
    bool confirm = false;
    bool from_floor = false;
  };

  std::variant<Portal, Floor, Local, PortalProbe, Authority> kind;

  uint64_t deadline() const {
    return std::visit([](const auto& k) { return k.deadline; }, kind);
  }
};

// An encrypted attempt kept alive after its race gave up on it, so that a late answer still
// fills the cache, and answers the race's clients when the race is still waiting.
struct Orphan {
  cache::CacheKey key;
  TransportKind kind = TransportKind::Doq;
  uint64_t generation = 0;
  uint64_t expires_at = 0;
  uint64_t race_id = 0;  // the race it was sent for (it may be gone)
  uint64_t sent_at = 0;
};

struct PlainTierVerdict {
  std::string fingerprint;  // the network judged
  bool filtered = false;    // its plain DNS is the vendor's filtering
};

struct PublicProbeVerdict {
  bool alive = false;
  uint64_t at = 0;
};

using CacheKeyMap = std::unordered_map<cache::CacheKey, uint64_t, cache::CacheKeyHash>;

// The records of the engine's state, each with the fields that change together. Times are
// boot-clock ms. Only the engine writes them; tests read them through EngineInspector.

// Every race in flight and what points at it.
struct RaceBook {
  // Add races only through Engine::insert_race, which enters them in `timers`.
  std::unordered_map<uint64_t, racer::Race> by_id;
  CacheKeyMap index;  // question -> race serving it (stale entries are harmless)
  std::unordered_map<uint64_t, uint64_t> attempt_owner;  // attempt id -> race id
  std::unordered_map<uint64_t, Orphan> orphans;          // attempt id -> orphan
  // Min-heap of (time, race id): when the tick next has work for a race. An entry is live while
  // its race exists with timer_at equal to its time; every live race has one live entry no
  // later than its due_at(), so neither the tick nor next_deadline_ms walks every race.
  std::vector<std::pair<uint64_t, uint64_t>> timers;
  uint64_t next_id = 1;          // ids start at 1 and are never reused
  uint64_t next_attempt_id = 1;
};

// Plain forwards waiting for their reply or deadline.
struct PlainBook {
  std::unordered_map<uint64_t, PlainPending> pending;
  CacheKeyMap index;  // question -> outstanding local-authority forward
  uint64_t next_id = 1;
  uint32_t public_silent_strikes = 0;  // floor forwards in a row the public resolvers left unanswered
};

// How the upstream has been failing: the fall-open to plain DNS and the no-internet verdict.
// The named operations are the only resets; each site of the engine picks the one it needs.
struct FailureRun {
  bool fail_open = false;
  bool fail_open_fast = false;  // fell open while liveness was still fast
  std::optional<uint64_t> fail_open_since;
  uint32_t race_failures = 0;  // floor forwards since the last answer
  std::optional<uint64_t> first_race_failure_at;
  bool no_internet_latched = false;
  std::optional<uint64_t> liveness_anchor_at;  // the first client race on a usable path

  void fall_open(uint64_t now, bool fast);
  // A floor forward went out for a failing race.
  void count_race_failure(uint64_t now);
  // Three floor forwards, the first of them kNoInternetAfterMs ago or more.
  bool no_internet_due(uint64_t now) const;
  // The floor answered: the failure count and the no-internet verdict start over.
  void clear_race_failures();
  // An upstream answered, or everything starts over (protection off, full-VPN mode, a new
  // network): the fall-open, the liveness clock and the failure count.
  void clear();
  // A wake: the liveness clock and the failure count start over; a latched no-internet verdict
  // stands until something answers.
  void restart_after_wake();
};

// Captive-portal passthrough and the evidence that a sign-in page blackholes DNS.
struct PortalState {
  bool passthrough = false;  // the network's resolver answers everything
  bool advisory = false;     // passthrough held by the TLS-interception advisory
  uint64_t epoch = 0;        // raised at each passthrough entry; tags cached portal answers
  std::optional<uint64_t> probe_sent_at;     // last portal-shape probe
  std::optional<PublicProbeVerdict> public_probe;
  std::optional<uint64_t> router_alive_at;  // the network's resolver last answered
};

// The network path as the host last described it.
struct NetworkView {
  std::optional<PathSnapshot> path;
  std::string fingerprint;  // network id "|" interface signature; empty before the first path
  std::optional<uint64_t> interception_noted_at;  // last revalidation request
};

// Whether the network's plain DNS is the vendor's filtering, and the sentinel that finds out.
struct PlainTierCheck {
  std::optional<PlainTierVerdict> verdict;
  std::optional<uint64_t> sentinel_sent_at;
  uint32_t sentinel_count = 0;
  uint64_t sentinel_nonce = 0;
};

// The host's switches and the last state projected to it.
struct Switches {
  bool protection_enabled = true;
  CoreMode mode = CoreMode::DnsOnly;
  bool warning_ca_trusted = false;
  bool identity_present = false;
  bool tls_advisory = false;
  bool local_authority_policy_on = true;
  uint8_t last_state = 255;  // 255 = nothing projected yet
};

// Traffic, power and transport activity that the deadlines and probes look at.
struct Activity {
  std::optional<uint64_t> last_client_query_at;
  std::optional<uint64_t> non_dns_seen_at;
  std::optional<uint64_t> last_send_at;
  uint64_t last_reopen_at = 0;  // creation or the last network change: hard failures are ignored for a while
  bool transports_idle_closed = false;
  bool fast_liveness = true;
  uint32_t sign_fail_streak = 0;  // keystore signing failures without an encrypted success
  bool asleep = false;
  bool awake = true;
};

class Engine {
 public:
  Engine(clock::SharedBootClock clock, SharedDelegate delegate, EngineConfig config,
         std::vector<std::unique_ptr<Transport>> transports);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- What the core object calls (every call under its mutex) ----
  // A client query from the tunnel or a resolve request; returns its client id.
  uint64_t submit_query(Bytes query);
  // The periodic step: polls the transports, runs every deadline and returns the output.
  std::vector<EngineOut> tick();
  // When tick next has work (nothing: no timer).
  std::optional<uint64_t> next_deadline_ms(uint64_t now);
  // Takes the output accumulated so far, leaving the list empty.
  std::vector<EngineOut> take_output();
  // Hands a carried-out list back (its items are dropped) so that the next output reuses its
  // storage instead of allocating.
  void recycle_output(std::vector<EngineOut> spent);
  void on_plain_response_from(uint64_t plain_id, Bytes reply, std::optional<std::string> source);
  void on_plain_response(uint64_t plain_id, Bytes reply);
  // Result of writing an answer back into the tunnel.
  void note_delivery(bool ok);
  void on_path_update(const PathSnapshot& snapshot);
  std::vector<EngineOut> on_wake(WakeSource source);
  // The host's sleep notice.
  void note_sleep();
  void set_protection_enabled(bool on);
  void set_warning_ca_trusted(bool trusted);
  void set_mode(CoreMode mode);
  void set_tls_advisory(bool on);
  void note_portal_host(std::string_view host);
  void note_non_dns_traffic();
  void count_detached_drop();
  // An answer too large for its tunnel packet went back truncated.
  void count_truncated_tunnel_reply();
  void count_sinkholed_non_dns();
  void count_plain_forward_rejected();
  void count_plain_forward_spawn_failed();
  // Reads what the host persisted (before the core runs); shutdown persists and fails every
  // pending query.
  void restore_persisted();
  void shutdown();
  // A new client identity (the identity service's leaf) and the reopen that follows it.
  void update_identity(const Bytes& certificate, uint64_t now);
  void reopen_transports(uint64_t now, bool rebuild_sockets);

  // ---- Read-only views ----
  ProtectionState protection_state() const;
  uint64_t counter(std::string_view name) const;
  // How long a driver may sleep: the time to the next deadline clamped to 1..max.
  uint64_t park_ms(uint64_t max);
  bool is_protection_enabled() const { return switches_.protection_enabled; }
  CoreMode core_mode() const { return switches_.mode; }
  bool is_warning_ca_trusted() const { return switches_.warning_ca_trusted; }
  bool has_identity() const { return switches_.identity_present; }
  // Consecutive keystore signing failures without an encrypted success.
  uint32_t signing_failure_streak() const { return activity_.sign_fail_streak; }
  bool transport_demoted(TransportKind kind) const;
  uint32_t transport_failures(TransportKind kind) const;
  uint64_t transport_generation(TransportKind kind) const;
  bool transport_dial_allowed(TransportKind kind, uint64_t now) const;

 private:
  friend struct EngineInspector;  // tests read the records and run single steps through it

  uint64_t read_clock() const { return clock_->now_ms(); }
  ranking::TransportStats& stat(TransportKind kind) { return ranking::stats_of(stats_, kind); }
  const ranking::TransportStats& stat(TransportKind kind) const { return ranking::stats_of(stats_, kind); }
  Transport* transport_of(TransportKind kind) const { return first_of_kind_[static_cast<size_t>(kind)]; }
  bool path_satisfied() const { return network_.path && network_.path->satisfied; }
  void emit(EngineOut::Answer answer) { out_.push_back(EngineOut{std::move(answer)}); }
  void emit(EngineOut::PlainForward forward) { out_.push_back(EngineOut{std::move(forward)}); }
  // Race ids in ascending order, taken before handling races may remove some.
  std::vector<uint64_t> sorted_race_ids() const;

  // ---- State, switches and projection (engine_state.cpp) ----
  // Recomputes the projection and tells the host when it changed.
  void reproject_state();
  // Protection off or full-VPN mode: the failure run, the wedge evidence and a repair run end.
  void reset_failure_state();
  void cancel_orphans(uint64_t now);

  // ---- Query path (engine_query.cpp) ----
  uint64_t route_query(Bytes query, bool internal);
  // The steps of the query path in order; each answers or routes the query and returns true,
  // or leaves it to the next step.
  bool route_local_name(uint64_t client_id, const dns::Question& question, Bytes& query, uint64_t now);
  bool join_authority_forward(uint64_t client_id, uint16_t txid, const cache::CacheKey& key);
  bool route_portal_passthrough(uint64_t client_id, uint16_t txid, const cache::CacheKey& key, Bytes& query,
                                uint64_t now);
  bool answer_from_cache(uint64_t client_id, const dns::Question& question, const cache::CacheKey& key,
                         const Bytes& query, bool internal, uint64_t now);
  bool join_race(uint64_t client_id, uint16_t txid, const cache::CacheKey& key, bool internal);
  void create_race(uint64_t client_id, uint16_t client_txid, const dns::Question& question, cache::CacheKey key,
                   const Bytes& query, bool internal, uint64_t now);
  void answer_servfail(uint64_t client_id, const Bytes& query);
  void dispatch_attempt(uint64_t race_id, TransportKind kind, uint64_t now);
  void answer_waiters(const std::vector<racer::Waiter>& waiters, const std::optional<Bytes>& answer,
                      const Bytes& query);
  std::vector<std::string> floor_servers();
  void send_blocklog_calibration(uint64_t now);
  // The race's upstream DNS id: low 16 bits of SipHash-1-3 over the id's little-endian bytes.
  uint16_t upstream_id(uint64_t value) const;

  // ---- Race timers (engine_tick.cpp) ----
  void insert_race(uint64_t race_id, racer::Race race);
  // Enters the race's exact due time unless its live entry already has it.
  void reschedule_race(uint64_t race_id, racer::Race& race);
  // Enters an earlier due time (a new attempt); a later one waits until the live entry fires.
  void schedule_race_earlier(uint64_t race_id, racer::Race& race);

  // ---- Periodic step (engine_tick.cpp) ----
  void tick_races(uint64_t now);
  void tick_race(uint64_t race_id, uint64_t now);
  void tick_plain_forwards(uint64_t now);
  void tick_orphans(uint64_t now);
  void tick_fail_open(uint64_t now);
  void tick_ladder(uint64_t now);
  void tick_probes(uint64_t now);
  void tick_portal_probe(uint64_t now);
  void tick_idle_close(uint64_t now);
  void fall_open(uint64_t now);
  uint64_t liveness_window() const;
  uint64_t fire_liveness_probe();

  // ---- Transport results (engine_results.cpp) ----
  void handle_event(TransportKind kind, TransportEvent event, uint64_t now);
  // The race that sent attempt `id` on `kind`, with the attempt taken out of it; nothing for an
  // attempt that is unknown, superseded by a reopen, or sent before the kind's last reopen.
  std::optional<std::pair<uint64_t, racer::Attempt>> take_live_attempt(TransportKind kind, uint64_t id);
  void on_answer(TransportKind kind, Bytes bytes, uint64_t id, uint64_t now);
  // A late answer of an orphaned attempt: it settles its race when clients still wait there,
  // and otherwise only fills the cache.
  void on_orphan_answer(TransportKind kind, Bytes bytes, uint64_t id, uint64_t now);
  // The race is answered by `bytes`, which came over `kind` for an attempt sent at `sent_at`.
  void settle_race(uint64_t race_id, TransportKind kind, Bytes bytes, uint64_t sent_at, uint64_t now);
  void on_failed(TransportKind kind, uint64_t id, TransportErrorClass cls, uint64_t now);
  void count_sign_failure(std::string_view kind_name, uint64_t now);
  void count_breaker_transitions(TransportKind kind, uint64_t now);
  void check_plain_tier(uint64_t now);
  // True when the answer went to a local-authority forward instead of the waiters.
  bool route_answer_to_authority(racer::Race& race, const Bytes& bytes, uint64_t now);
  void settle_sentinel(const Bytes& bytes, uint64_t now);
  void after_encrypted_answer(const racer::Race& race, const Bytes& bytes, uint64_t now);

  // ---- Plain forwards and failure fallbacks (engine_fallback.cpp) ----
  std::vector<std::string> plain_route_servers(std::string_view route);
  void forward_floor(uint64_t race_id, uint64_t now);
  std::optional<TransportKind> next_fallback_kind(uint64_t race_id, TransportKind failed, uint64_t now);
  // A race that gave up: the steps of the failure ladder in order.
  void fail_query(uint64_t race_id, uint64_t now);
  // Takes the race out of the books; its encrypted attempts live on as orphans.
  racer::Race retire_race(uint64_t race_id, uint64_t now);
  bool route_dead_upstream_to_authority(racer::Race& race, uint64_t now);
  bool answer_from_cache_after_failure(const racer::Race& race, uint64_t now);
  bool hand_to_floor_forward(const racer::Race& race);
  bool start_floor_forward(const racer::Race& race, uint64_t race_id, uint64_t now);
  void drain_plain_pending();
  void send_portal_shape_probe(uint64_t now);
  void check_portal_shape(uint64_t now);
  bool all_transports_failing() const;
  bool plain_tier_serving(uint64_t now) const;
  void on_floor_response(PlainPending::Floor& entry, Bytes reply, const std::optional<std::string>& source,
                         uint64_t now);
  void expire_plain(PlainPending entry, uint64_t now);
  void expire_authority(PlainPending::Authority& entry, uint64_t now);

  // ---- Repair ladder (engine_health.cpp) ----
  void start_ladder_run(uint64_t now);
  void escalate_ladder(uint64_t generation);
  void execute_rung(health::Rung rung, uint64_t now);
  void persist_ladder_throttle();
  void note_answered(uint64_t now, bool internal);
  void note_upstream_answer(uint64_t now);
  std::string transport_summary(uint64_t now) const;

  // ---- Network changes, wake, reopen, persistence (engine_network.cpp) ----
  // The steps of a path update.
  void forget_old_network(const PathSnapshot& snapshot, uint64_t now);
  std::vector<std::string> update_portal_passthrough(const PathSnapshot& snapshot, bool changed);
  void confirm_private_names(const std::vector<std::string>& names, uint64_t now);
  void note_tls_interception_suspected();
  void reload_local_authority_policy();
  // Clears every kind's cool-down, kill switch, breaker and failure run.
  void reset_dial_failures();

  // ---- Local-authority forwarding (engine_authority.cpp) ----
  bool local_authority_active() const;
  bool is_block_answer(std::span<const uint8_t> answer) const;
  // Sends one authority forward. On true the waiters now belong to the forward and the vector
  // is left empty; on false (nothing sent) the caller keeps them.
  bool route_via_local_authority(std::vector<racer::Waiter>& waiters, const cache::CacheKey& question,
                                 Bytes query, std::optional<Bytes> held_answer, uint64_t deadline,
                                 bool speculative, bool confirm, bool from_floor, uint64_t now);
  void emit_admit_event(std::string_view kind, std::string_view name, uint64_t now);
  // The network's resolver answered an authority forward (already removed from the book).
  void on_authority_response(PlainPending::Authority entry, Bytes reply, uint64_t now);
  // A public resolver's floor reply may deny a name that only the network's resolver knows. True
  // when an authority forward now holds the waiters (the vector is left empty) and the reply.
  bool verify_floor_denial(std::vector<racer::Waiter>& waiters, const Bytes& floor_query, const Bytes& reply,
                           uint64_t now);
  // A floor forward's clients were answered through an authority forward.
  void floor_served_by_authority(size_t waiter_count, std::string_view via, uint64_t now);

  // Collaborators, fixed at creation.
  clock::SharedBootClock clock_;
  SharedDelegate delegate_;
  std::vector<std::unique_ptr<Transport>> transports_;  // DNS over QUIC, DNS over HTTPS, plain UDP
  std::array<Transport*, 3> first_of_kind_{};  // the first transport of each kind in list order
  EngineConfig config_;

  // The modules the engine drives.
  ranking::StatsMap stats_;  // always holds Doq, Doh and Udp
  cache::DnsCache cache_{kCacheCapacity};
  telemetry::Telemetry telemetry_;
  local_authority::LocalAuthority local_authority_;
  blocklog::BlockLog block_log_;
  health::WedgeDetector wedge_;
  health::RepairLadder ladder_;
  health::ProbeScheduler probes_;
  std::vector<EngineOut> out_;

  // The engine's own records.
  RaceBook races_;
  PlainBook plain_;
  FailureRun failures_;
  PortalState portal_;
  NetworkView network_;
  PlainTierCheck plain_tier_;
  Switches switches_;
  Activity activity_;
  uint64_t next_client_id_ = 1;  // client ids start at 1 and are never reused
  keyed_hash::SipKey upstream_id_keys_;
};

}  // namespace norvale
