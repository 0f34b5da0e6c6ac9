// The engine's health records. WedgeDetector notices client queries that go unanswered and
// answers that cannot be delivered into the tunnel; RepairLadder carries a repair run of up to
// four rungs and its restart throttle; ProbeScheduler spaces the engine's re-probes 60 s apart.
// Plain records inside the engine: they read no clock (every call gets `now`, boot-clock ms).
// The restart throttle survives restarts of the core as the text "1|count|window|backoff|next".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace norvale::health {

inline constexpr uint64_t kGraceMs = 30'000;         // nothing is a wedge this soon after creation
inline constexpr uint64_t kWedgeAfterMs = 8'000;     // a condition older than this is a wedge
inline constexpr uint64_t kReprobeSpacingMs = 60'000;
inline constexpr uint64_t kSuspiciousIdleMs = 180'000;
inline constexpr uint64_t kInitialBackoffMs = 30'000;
inline constexpr uint64_t kMaxBackoffMs = 600'000;
inline constexpr uint64_t kRungSpacingMs = 4'000;        // a run climbs at most one rung per spacing
inline constexpr uint64_t kRestartWindowMs = 1'800'000;  // at most kMaxRestarts service restarts per window
inline constexpr uint32_t kMaxRestarts = 3;
inline constexpr uint64_t kForgiveAfterMs = 3'600'000;   // an hour without runs resets the back-off

struct WedgeDetector {
  std::optional<uint64_t> unserved_since;  // first client query of the current unanswered run
  std::optional<uint64_t> stall_since;     // first failed delivery into the tunnel
  uint64_t grace_until = 0;                // creation time + kGraceMs
  uint32_t unserved_count = 0;             // client queries since the last answer

  // Either condition has held for kWedgeAfterMs, counted from no earlier than grace_until.
  bool is_wedged(uint64_t now, bool enabled) const;
  // When is_wedged can first become true; absent while neither condition is open.
  std::optional<uint64_t> wedge_deadline() const;
  // "unserved=N unserved_age_ms=A", "delivery_stall_ms=S", both joined by a space, or "none".
  std::string cause_summary(uint64_t now) const;
  // An answer reached the clients.
  void clear_unserved() {
    unserved_since.reset();
    unserved_count = 0;
  }
  // Both conditions start over.
  void clear() {
    clear_unserved();
    stall_since.reset();
  }
};

// The repair actions in ladder order.
enum class Rung : uint8_t { ReopenTransports = 0, RebuildSockets = 1, RebuildTun = 2, RestartService = 3 };
std::string_view rung_name(Rung rung);

enum class RunState : uint8_t { Running = 0, RestartIssued = 1, Idle = 2 };

// The outcome of one escalation check of a run.
struct Climb {
  Rung rung = Rung::ReopenTransports;  // the rung to take now
  bool operator==(const Climb&) const = default;
};
struct Exhausted {  // every rung was taken and the wedge is still there
  uint32_t rungs = 0;
  uint64_t run_ms = 0;
  bool operator==(const Exhausted&) const = default;
};
struct Cleared {  // the wedge is gone
  uint32_t rungs = 0;
  uint64_t run_ms = 0;
  bool operator==(const Cleared&) const = default;
};
struct Ignored {  // not this run, no run, or too early
  bool operator==(const Ignored&) const = default;
};
using LadderStep = std::variant<Ignored, Climb, Exhausted, Cleared>;

struct RepairLadder {
  uint64_t generation = 0;  // number of the current or last run
  uint64_t next_allowed = 0;
  uint64_t backoff = kInitialBackoffMs;
  uint64_t window_start = 0;  // start of the current 30-minute restart window
  uint64_t ended_at = 0;      // 0 = no run has ended yet
  uint64_t escalations = 0;
  uint64_t next_rung_at = 0;
  uint64_t run_started_at = 0;
  uint32_t rungs = 0;
  RunState state = RunState::Idle;
  uint32_t restart_count = 0;

  bool running() const { return state != RunState::Idle; }

  // Opens a new run at now (its first rung is taken by the caller); an hour after the last run
  // ended the back-off starts over.
  void begin_run(uint64_t now);
  // Ends the run: Idle, ended_at = now; a run that took no restart rung pauses the next one by
  // the back-off, doubled afterwards when `double_backoff`.
  void end_run(uint64_t now, bool double_backoff);
  LadderStep escalate(uint64_t generation, uint64_t now, bool wedged);
  // Applies the restart back-off; true when the restart budget grants the rung.
  bool on_destructive_rung(uint64_t now);
  // A running run waits at least one more rung spacing.
  void rearm_evidence(uint64_t now);
  std::string export_throttle() const;
  // Restores the throttle fields from export_throttle's text; malformed text changes nothing.
  void seed_throttle(std::string_view text, uint64_t now);
};

struct ProbeScheduler {
  std::optional<uint64_t> fail_open_reprobe_at;  // shared by fail-open, suspicious-idle and wake probes
  std::optional<uint64_t> advisory_recheck_at;

  // Next fail-open re-probe: 60 s after the last one, never earlier than now.
  uint64_t fail_open_deadline(uint64_t now) const;
  // Next advisory recheck: 60 s after the last one; now when there was none.
  uint64_t advisory_recheck_deadline(uint64_t now) const;
  // Next suspicious-idle probe (non-DNS traffic flows while client queries stopped coming).
  std::optional<uint64_t> suspicious_idle_deadline(bool path_usable, bool awake, bool non_dns_seen,
                                                   uint64_t non_dns_at, bool query_seen,
                                                   uint64_t last_query_at) const;
};

}  // namespace norvale::health
