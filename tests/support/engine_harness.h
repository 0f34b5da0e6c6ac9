// A test bench for the engine: a settable clock, a recording host delegate and three scripted
// transports (DNS over QUIC, DNS over HTTPS, plain UDP) whose scripts the test keeps. Helpers
// build queries and answers, set the path and drive ticks; st() and steps() reach the engine's
// records and single steps through EngineInspector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "engine.h"
#include "support/engine_inspector.h"
#include "support/recording_delegate.h"
#include "support/scripted_transport.h"

namespace norvale::testing {

struct HarnessOptions {
  Platform platform = Platform::Android;
  bool doq = true;  // which scripted transports the engine gets, in the usual order
  bool doh = true;
  bool udp = true;
  uint64_t start_ms = 1'000'000;  // far from zero, so that ages are meaningful from the start
  bool warning_ca_trusted = true;
  bool identity_present = true;
  std::string discovery_domain = "disc.norvale.example";
  std::optional<std::vector<std::string>> public_resolvers;  // the built-in list when absent
};

class EngineHarness {
 public:
  explicit EngineHarness(HarnessOptions options = {});

  clock::SimClock clock;
  std::shared_ptr<RecordingDelegate> delegate;
  ScriptedSet scripts;
  std::unique_ptr<Engine> engine;

  // The engine's records.
  EngineInspector::View& st() { return view_; }
  // Single steps of the engine, run on their own.
  struct Steps {
    Engine& e;
    uint64_t route_query(Bytes query, bool internal) { return EngineInspector::route_query(e, std::move(query), internal); }
    uint64_t fire_liveness_probe() { return EngineInspector::fire_liveness_probe(e); }
    void send_blocklog_calibration(uint64_t now) { EngineInspector::send_blocklog_calibration(e, now); }
    uint16_t upstream_id(uint64_t value) { return EngineInspector::upstream_id(e, value); }
    std::vector<std::string> floor_servers() { return EngineInspector::floor_servers(e); }
    void forward_floor(uint64_t race_id, uint64_t now) { EngineInspector::forward_floor(e, race_id, now); }
    std::optional<TransportKind> next_fallback_kind(uint64_t race_id, TransportKind failed, uint64_t now) {
      return EngineInspector::next_fallback_kind(e, race_id, failed, now);
    }
    void answer_waiters(const std::vector<racer::Waiter>& waiters, const std::optional<Bytes>& answer,
                        const Bytes& query) {
      EngineInspector::answer_waiters(e, waiters, answer, query);
    }
    void count_breaker_transitions(TransportKind kind, uint64_t now) {
      EngineInspector::count_breaker_transitions(e, kind, now);
    }
    void reproject_state() { EngineInspector::reproject_state(e); }
    bool all_transports_failing() { return EngineInspector::all_transports_failing(e); }
    bool plain_tier_serving(uint64_t now) { return EngineInspector::plain_tier_serving(e, now); }
    void drain_plain_pending() { EngineInspector::drain_plain_pending(e); }
    void send_portal_shape_probe(uint64_t now) { EngineInspector::send_portal_shape_probe(e, now); }
    void check_portal_shape(uint64_t now) { EngineInspector::check_portal_shape(e, now); }
    std::string transport_summary(uint64_t now) { return EngineInspector::transport_summary(e, now); }
    void escalate_ladder(uint64_t generation) { EngineInspector::escalate_ladder(e, generation); }
    void persist_ladder_throttle() { EngineInspector::persist_ladder_throttle(e); }
    void note_tls_interception_suspected() { EngineInspector::note_tls_interception_suspected(e); }
    void reload_local_authority_policy() { EngineInspector::reload_local_authority_policy(e); }
    bool local_authority_active() { return EngineInspector::local_authority_active(e); }
    bool route_via_local_authority(std::vector<racer::Waiter>& waiters, const cache::CacheKey& question, Bytes query,
                                   std::optional<Bytes> held_answer, uint64_t deadline, bool speculative, bool confirm,
                                   bool from_floor, uint64_t now) {
      return EngineInspector::route_via_local_authority(e, waiters, question, std::move(query), std::move(held_answer),
                                                        deadline, speculative, confirm, from_floor, now);
    }
    void emit_admit_event(std::string_view kind, std::string_view name, uint64_t now) {
      EngineInspector::emit_admit_event(e, kind, name, now);
    }
  };
  Steps steps() { return Steps{*engine}; }
  Script& doq() { return *scripts.doq; }
  Script& doh() { return *scripts.doh; }
  Script& udp() { return *scripts.udp; }
  Script& script(TransportKind kind) { return scripts.of(kind); }

  // Time.
  uint64_t now() const { return clock.now_ms(); }
  void advance(uint64_t ms) { clock.advance(ms); }
  // Moves the clock to start + offset and ticks there.
  std::vector<EngineOut> tick_at(uint64_t offset);
  std::vector<EngineOut> tick() { return engine->tick(); }
  uint64_t start() const { return start_; }

  // A satisfied path on network "net-a" with the given resolvers and search domains.
  void set_path(std::vector<std::string> dns_servers = {"192.168.1.1"}, bool validated = true,
                std::vector<std::string> search_domains = {});

  // Queries and answers.
  static Bytes query(std::string_view name, uint16_t txid, uint16_t qtype = 1, bool do_bit = false);
  uint64_t submit(std::string_view name, uint16_t txid, uint16_t qtype = 1, bool do_bit = false) {
    return engine->submit_query(query(name, txid, qtype, do_bit));
  }
  // A NOERROR A answer to `query` (same id and question).
  static Bytes answer_a(const Bytes& query, std::array<uint8_t, 4> addr = {93, 184, 216, 34}, uint32_t ttl = 300);
  static Bytes nxdomain(const Bytes& query);
  // The most recent send of a script; fails the test when there is none.
  static SentQuery last_send(const Script& script);

  // Output.
  std::vector<EngineOut> take() { return engine->take_output(); }
  static std::vector<EngineOut::Answer> answers(const std::vector<EngineOut>& out);
  static std::vector<EngineOut::PlainForward> forwards(const std::vector<EngineOut>& out);
  static std::optional<EngineOut::Answer> answer_for(const std::vector<EngineOut>& out, uint64_t client_id);
  static uint16_t txid(const Bytes& message);
  static uint8_t rcode(const Bytes& message);

  uint64_t counter(std::string_view name) const { return engine->counter(name); }

 private:
  std::unique_ptr<Engine> make_engine(const HarnessOptions& options);

  uint64_t start_;
  EngineInspector::View view_;
};

}  // namespace norvale::testing
