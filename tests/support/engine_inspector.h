// Test access to the engine's records and single steps. Tests check the engine through its
// inputs and outputs; they come here to arrange a state that inputs would reach only slowly, to
// read invariants that outputs cannot show, and to run one step of a path on its own.
// Header-only on core headers, so the engine fuzz target can use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.h"

namespace norvale {

// Every member is static and takes the Engine explicitly; it reads private members and calls
// private methods of Engine, so it compiles only while Engine grants it that access.
struct EngineInspector {
  // The engine's records, by name.
  struct View {
    // Each field is a reference into the live engine, not a copy: writes through a View change the
    // engine, and a View must not outlive the Engine it came from.
    RaceBook& races;
    PlainBook& plain;
    FailureRun& failures;
    PortalState& portal;
    NetworkView& network;
    PlainTierCheck& plain_tier;
    Switches& switches;
    Activity& activity;
    ranking::StatsMap& stats;
    cache::DnsCache& cache;
    local_authority::LocalAuthority& local_authority;
    blocklog::BlockLog& block_log;
    health::WedgeDetector& wedge;
    health::RepairLadder& ladder;
    health::ProbeScheduler& probes;
    // transports and config are const references, so tests can read them but cannot replace a
    // transport or change the configuration through the View.
    const std::vector<std::unique_ptr<Transport>>& transports;
    const EngineConfig& config;
    // A mutable reference to the engine's counter, so a test can read or set it directly.
    uint64_t& next_client_id;
  };

  // Aggregate initialization is positional: the list must follow View's field order, so a new
  // record needs a field and an entry at the same position.
  static View state(Engine& e) {
    return View{e.races_,   e.plain_,      e.failures_,      e.portal_,          e.network_,
                e.plain_tier_, e.switches_, e.activity_,      e.stats_,           e.cache_,
                e.local_authority_, e.block_log_, e.wedge_, e.ladder_,          e.probes_,
                e.transports_, e.config_,    e.next_client_id_};
  }

  // Single steps.
  static uint64_t route_query(Engine& e, Bytes query, bool internal) { return e.route_query(std::move(query), internal); }
  // Each step wrapper calls one private method with its arguments unchanged and adds nothing
  // around it, no tick and no output drain, so whatever that step expects to have happened first
  // is left to the test.
  static uint64_t fire_liveness_probe(Engine& e) { return e.fire_liveness_probe(); }
  static void send_blocklog_calibration(Engine& e, uint64_t now) { e.send_blocklog_calibration(now); }
  // upstream_id and the other read-style steps take a const Engine and so can call only const
  // members.
  static uint16_t upstream_id(const Engine& e, uint64_t value) { return e.upstream_id(value); }
  static std::vector<std::string> floor_servers(Engine& e) { return e.floor_servers(); }
  static void forward_floor(Engine& e, uint64_t race_id, uint64_t now) { e.forward_floor(race_id, now); }
  static std::optional<TransportKind> next_fallback_kind(Engine& e, uint64_t race_id, TransportKind failed,
                                                         uint64_t now) {
    return e.next_fallback_kind(race_id, failed, now);
  }
  static void answer_waiters(Engine& e, const std::vector<racer::Waiter>& waiters, const std::optional<Bytes>& answer,
                             const Bytes& query) {
    e.answer_waiters(waiters, answer, query);
  }
  static void count_breaker_transitions(Engine& e, TransportKind kind, uint64_t now) {
    e.count_breaker_transitions(kind, now);
  }
  static void reproject_state(Engine& e) { e.reproject_state(); }
  static bool all_transports_failing(const Engine& e) { return e.all_transports_failing(); }
  static bool plain_tier_serving(const Engine& e, uint64_t now) { return e.plain_tier_serving(now); }
  static void drain_plain_pending(Engine& e) { e.drain_plain_pending(); }
  static void send_portal_shape_probe(Engine& e, uint64_t now) { e.send_portal_shape_probe(now); }
  static void check_portal_shape(Engine& e, uint64_t now) { e.check_portal_shape(now); }
  static std::string transport_summary(const Engine& e, uint64_t now) { return e.transport_summary(now); }
  static void escalate_ladder(Engine& e, uint64_t generation) { e.escalate_ladder(generation); }
  static void persist_ladder_throttle(Engine& e) { e.persist_ladder_throttle(); }
  static void note_tls_interception_suspected(Engine& e) { e.note_tls_interception_suspected(); }
  static void reload_local_authority_policy(Engine& e) { e.reload_local_authority_policy(); }
  static bool local_authority_active(const Engine& e) { return e.local_authority_active(); }
  // query and held_answer are taken by value and moved on, so a caller passing them with std::move
  // gives them up; waiters stays a non-const reference that the step may change.
  static bool route_via_local_authority(Engine& e, std::vector<racer::Waiter>& waiters, const cache::CacheKey& question,
                                        Bytes query, std::optional<Bytes> held_answer, uint64_t deadline,
                                        bool speculative, bool confirm, bool from_floor, uint64_t now) {
    return e.route_via_local_authority(waiters, question, std::move(query), std::move(held_answer), deadline,
                                       speculative, confirm, from_floor, now);
  }
  static void emit_admit_event(Engine& e, std::string_view kind, std::string_view name, uint64_t now) {
    e.emit_admit_event(kind, name, now);
  }
};

}  // namespace norvale
