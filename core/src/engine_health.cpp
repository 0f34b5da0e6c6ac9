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
  ladder_.begin_run(now);
  telemetry_.count("ladder_run_started");
  std::string cause = wedge_.cause_summary(now);
  std::string summary = transport_summary(now);
  // The counters of the time before the run go out first, so the run's own counts stand apart.
  telemetry_.flush_counters(*delegate_, now);
  telemetry_.event(*delegate_, "ladder.start",
                  "generation=" + std::to_string(ladder_.generation) + " " + cause + " " + summary, now);
  execute_rung(health::Rung::ReopenTransports, now);
}

void Engine::escalate_ladder(uint64_t generation) {
  const uint64_t now = read_clock();
  if (switches_.mode != CoreMode::DnsOnly || !switches_.protection_enabled) return;
  const bool wedged = path_satisfied() && wedge_.is_wedged(now, true);
  health::LadderStep step = ladder_.escalate(generation, now, wedged);

  if (const auto* climb = std::get_if<health::Climb>(&step)) {
    const bool drastic = climb->rung == health::Rung::RebuildTun || climb->rung == health::Rung::RestartService;
    // Queries still reach us through the tunnel and every upstream fails: rebuilding the tunnel
    // or restarting the service cannot help, the fault lies beyond this device.
    if (drastic && !wedge_.stall_since && all_transports_failing()) {
      telemetry_.count("rung_suppressed_upstream");
      std::string cause = wedge_.cause_summary(now);
      std::string summary = transport_summary(now);
      telemetry_.event(*delegate_, "ladder.suppressed_upstream",
                      "rung=" + std::string(health::rung_name(climb->rung)) +
                          " refused (every transport is failing and queries are still arriving through the TUN "
                          "\u2014 upstream unreachable, not a local fault) " +
                          cause + " " + summary,
                      now);
      ladder_.end_run(now, false);
      telemetry_.ladder_event(*delegate_, "wedge", ladder_.rungs, false, clock::elapsed(now, ladder_.run_started_at),
                             ladder_.generation, now);
      persist_ladder_throttle();
      return;
    }
    execute_rung(climb->rung, now);
  } else if (const auto* exhausted = std::get_if<health::Exhausted>(&step)) {
    // The restart rung before this check already wrote the throttle.
    telemetry_.ladder_event(*delegate_, "wedge", exhausted->rungs, false, exhausted->run_ms, generation, now);
  } else if (const auto* cleared = std::get_if<health::Cleared>(&step)) {
    telemetry_.count("ladder_ended_wedge_cleared");
    telemetry_.ladder_event(*delegate_, "wedge_cleared", cleared->rungs, false, cleared->run_ms, ladder_.generation,
                           now);
    persist_ladder_throttle();
  }
}

void Engine::execute_rung(health::Rung rung, uint64_t now) {
  telemetry_.count("rung." + std::string(health::rung_name(rung)));
  switch (rung) {
    case health::Rung::ReopenTransports:
      reopen_transports(now, false);
      break;
    case health::Rung::RebuildSockets:
      reopen_transports(now, true);
      break;
    case health::Rung::RebuildTun:
      delegate_->rebuild_tun();
      break;
    case health::Rung::RestartService: {
      const bool granted = ladder_.on_destructive_rung(now);
      // Written before the host restarts us, so the next core sees this restart counted.
      persist_ladder_throttle();
      if (granted) {
        delegate_->restart_service();
      } else {
        telemetry_.count("rung4_suppressed_budget");
        telemetry_.event(*delegate_, "rung4_suppressed_budget",
                        "restart budget exhausted; rung 4 suppressed (backoff-gated no-op)", now);
      }
      break;
    }
  }
}

void Engine::persist_ladder_throttle() { delegate_->persist(kThrottleKey, text_bytes(ladder_.export_throttle())); }

void Engine::note_answered(uint64_t now, bool internal) {
  // An open delivery stall means answers still do not reach the clients.
  if (internal || wedge_.stall_since || !ladder_.running()) return;
  ladder_.end_run(now, false);
  telemetry_.count("ladder_ended_wedge_cleared");
  telemetry_.ladder_event(*delegate_, "wedge_cleared", ladder_.rungs, false, clock::elapsed(now, ladder_.run_started_at),
                         ladder_.generation, now);
  persist_ladder_throttle();
}

void Engine::note_upstream_answer(uint64_t now) {
  if (wedge_.stall_since || !ladder_.running()) return;
  // The upstream recovered: the repair worked, so the back-off starts over.
  ladder_.state = health::RunState::Idle;
  ladder_.ended_at = now;
  ladder_.backoff = health::kInitialBackoffMs;
  telemetry_.ladder_event(*delegate_, "wedge", ladder_.rungs, true, clock::elapsed(now, ladder_.run_started_at),
                         ladder_.generation, now);
  persist_ladder_throttle();
}

std::string Engine::transport_summary(uint64_t now) const {
  std::vector<std::string> items;
  for (const auto& [kind, st] : stats_) {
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
