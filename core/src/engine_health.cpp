// The repair ladder as the engine drives it: the start of a run when the engine is wedged, the
// escalation to the next rung, the rungs themselves with the restart budget, the two ways that
// flowing answers end a run, and the persisted restart throttle.
#include <algorithm>

#include "engine.h"

namespace norvale {

namespace {

constexpr const char* kThrottleKey = "ladder.throttle";

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

void Engine::start_ladder_run(uint64_t now) {
  ladder.begin_run(now);
  telemetry.count("ladder_run_started");
  std::string cause = wedge.cause_summary(now);
  std::string summary = transport_summary(now);
  // The counters of the time before the run go out first, so the run's own counts stand apart.
  telemetry.flush_counters(*delegate, now);
  telemetry.event(*delegate, "ladder.start",
                  "generation=" + std::to_string(ladder.generation) + " " + cause + " " + summary, now);
  execute_rung(health::Rung::ReopenTransports, now);
}

void Engine::escalate_ladder(uint64_t generation) {
  const uint64_t now = read_clock();
  if (mode != CoreMode::DnsOnly || !protection_enabled) return;
  const bool wedged = path_satisfied() && wedge.is_wedged(now, true);
  health::LadderStep step = ladder.escalate(generation, now, wedged);

  if (const auto* climb = std::get_if<health::Climb>(&step)) {
    const bool drastic = climb->rung == health::Rung::RebuildTun || climb->rung == health::Rung::RestartService;
    // Queries still reach us through the tunnel and every upstream fails: rebuilding the tunnel
    // or restarting the service cannot help, the fault lies beyond this device.
    if (drastic && !wedge.stall_since && all_transports_failing()) {
      telemetry.count("rung_suppressed_upstream");
      std::string cause = wedge.cause_summary(now);
      std::string summary = transport_summary(now);
      telemetry.event(*delegate, "ladder.suppressed_upstream",
                      "rung=" + std::string(health::rung_name(climb->rung)) +
                          " refused (every transport is failing and queries are still arriving through the TUN "
                          "\u2014 upstream unreachable, not a local fault) " +
                          cause + " " + summary,
                      now);
      ladder.end_run(now, false);
      telemetry.ladder_event(*delegate, "wedge", ladder.rungs, false, clock::elapsed(now, ladder.run_started_at),
                             ladder.generation, now);
      persist_ladder_throttle();
      return;
    }
    execute_rung(climb->rung, now);
  } else if (const auto* exhausted = std::get_if<health::Exhausted>(&step)) {
    // The restart rung before this check already wrote the throttle.
    telemetry.ladder_event(*delegate, "wedge", exhausted->rungs, false, exhausted->run_ms, generation, now);
  } else if (const auto* cleared = std::get_if<health::Cleared>(&step)) {
    telemetry.count("ladder_ended_wedge_cleared");
    telemetry.ladder_event(*delegate, "wedge_cleared", cleared->rungs, false, cleared->run_ms, ladder.generation,
                           now);
    persist_ladder_throttle();
  }
}

void Engine::execute_rung(health::Rung rung, uint64_t now) {
  telemetry.count("rung." + std::string(health::rung_name(rung)));
  switch (rung) {
    case health::Rung::ReopenTransports:
      reopen_transports(now, false);
      break;
    case health::Rung::RebuildSockets:
      reopen_transports(now, true);
      break;
    case health::Rung::RebuildTun:
      delegate->rebuild_tun();
      break;
    case health::Rung::RestartService: {
      const bool granted = ladder.on_destructive_rung(now);
      // Written before the host restarts us, so the next core sees this restart counted.
      persist_ladder_throttle();
      if (granted) {
        delegate->restart_service();
      } else {
        telemetry.count("rung4_suppressed_budget");
        telemetry.event(*delegate, "rung4_suppressed_budget",
                        "restart budget exhausted; rung 4 suppressed (backoff-gated no-op)", now);
      }
      break;
    }
  }
}

void Engine::persist_ladder_throttle() { delegate->persist(kThrottleKey, text_bytes(ladder.export_throttle())); }

void Engine::note_answered(uint64_t now, bool internal) {
  // An open delivery stall means answers still do not reach the clients.
  if (internal || wedge.stall_since || !ladder.running()) return;
  ladder.end_run(now, false);
  telemetry.count("ladder_ended_wedge_cleared");
  telemetry.ladder_event(*delegate, "wedge_cleared", ladder.rungs, false, clock::elapsed(now, ladder.run_started_at),
                         ladder.generation, now);
  persist_ladder_throttle();
}

void Engine::note_upstream_answer(uint64_t now) {
  if (wedge.stall_since || !ladder.running()) return;
  // The upstream recovered: the repair worked, so the back-off starts over.
  ladder.state = health::RunState::Idle;
  ladder.ended_at = now;
  ladder.backoff = health::kInitialBackoffMs;
  telemetry.ladder_event(*delegate, "wedge", ladder.rungs, true, clock::elapsed(now, ladder.run_started_at),
                         ladder.generation, now);
  persist_ladder_throttle();
}

std::string Engine::transport_summary(uint64_t now) const {
  std::vector<std::string> items;
  for (const auto& [kind, st] : stats) {
    std::string age =
        st.last_success_at_ms ? std::to_string(clock::elapsed(now, *st.last_success_at_ms)) : std::string("never");
    items.push_back(std::string(kind_short_name(kind)) + "[last_success_age_ms=" + age +
                    " consec_fail=" + std::to_string(st.consec_fail) + " demoted=" + (st.demoted ? "true" : "false") +
                    " dial_allowed=" + (st.may_dial(now) ? "true" : "false") + "]");
  }
  std::sort(items.begin(), items.end());
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

}  // namespace norvale
