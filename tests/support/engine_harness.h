// A test bench for the engine: a settable clock, a recording host delegate and three scripted
// transports (DNS over QUIC, DNS over HTTPS, plain UDP) whose scripts the test keeps. Helpers
// build queries and answers, set the path and drive ticks; EngineInspector reaches the engine's
// whole state.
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
#include "support/recording_delegate.h"
#include "support/scripted_transport.h"

namespace norvale {

// Tests read and set the engine's state through this friend.
struct EngineInspector {
  static EngineState& state(Engine& engine) { return engine; }
  static const EngineState& state(const Engine& engine) { return engine; }
};

}  // namespace norvale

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
};

class EngineHarness {
 public:
  explicit EngineHarness(HarnessOptions options = {});

  clock::SimClock clock;
  std::shared_ptr<RecordingDelegate> delegate;
  ScriptedSet scripts;
  std::unique_ptr<Engine> engine;

  EngineState& st() { return EngineInspector::state(*engine); }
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
  uint64_t start_;
};

}  // namespace norvale::testing
