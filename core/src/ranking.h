// Per-transport-kind health and latency record, and the ranking that orders a race.
// Each kind keeps a latency window of its last 50 samples per network (keyed by the engine's
// network fingerprint), a run of consecutive hard failures with a 30 s dial cool-down, a breaker
// that trips at most once per 30 s and a kill switch that holds the kind back for 5 min after five
// trips. A success wipes all failure state at once. Only the per-network p95 survives a restart,
// as the "p95." text (fingerprint=p95 items joined by ",").
// All times are boot-clock milliseconds passed in by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "transport.h"

namespace norvale::ranking {

inline constexpr size_t kLatencyWindowSize = 50;
inline constexpr uint32_t kUnmeasuredLatencyMs = 250;  // rank latency of a network without samples
inline constexpr uint64_t kCooldownMs = 30'000;
inline constexpr uint64_t kBreakerGraceMs = 30'000;
inline constexpr uint32_t kKillswitchTrips = 5;
inline constexpr uint64_t kKillswitchMs = 300'000;
inline constexpr uint32_t kDemoteAfterFailures = 3;
inline constexpr uint64_t kStaggerDefaultMs = 250;
inline constexpr uint64_t kStaggerMinMs = 150;
inline constexpr uint64_t kStaggerMaxMs = 600;
// The persisted "p95." text is written and read only up to this size: a value beyond it is not
// read at all (the host's store may hand back anything).
inline constexpr size_t kMaxP95TextBytes = 64 * 1024;

// The latency samples of one network: a ring of at most 50 in arrival order.
class LatencyWindowStats {
 public:
  // Adds a sample; a full window first drops its oldest.
  void add(uint32_t sample_ms);
  // The sample at rank ceil(0.95 n) of the sorted samples; nothing for an empty window.
  std::optional<uint32_t> p95() const;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The samples, oldest first.
  std::vector<uint32_t> samples() const;

 private:
  std::array<uint32_t, kLatencyWindowSize> ring_{};
  size_t start_ = 0;
  size_t count_ = 0;
};

// What a hard failure opened.
struct HardFailureOutcome {
  bool cooldown_opened = false;
  bool killswitch_opened = false;
  bool operator==(const HardFailureOutcome&) const = default;
};

// (demoted, consecutive failures, p95 or 250); smaller ranks first, false before true.
using Rank = std::tuple<bool, uint32_t, uint32_t>;

struct TransportStats {
  explicit TransportStats(TransportKind k) : kind(k) {}

  std::optional<uint64_t> last_success_at_ms;
  std::optional<uint64_t> breaker_opened_at_ms;
  std::map<std::string, LatencyWindowStats, std::less<>> windows;  // by network fingerprint
  uint64_t generation = 0;
  uint64_t successes = 0;
  uint64_t hard_failures = 0;
  uint64_t cooldown_until_ms = 0;
  uint64_t killswitch_until_ms = 0;
  uint32_t consec_fail = 0;
  uint32_t breaker_trips = 0;  // since the last success
  bool demoted = false;        // 3 or more consecutive hard failures
  TransportKind kind;

  void record_success(std::string_view fingerprint, uint32_t latency_ms, uint64_t now);
  HardFailureOutcome record_hard_failure(uint64_t now);
  // A kind that keeps failing stays cooling while it is still being tried.
  void note_attempt_sent(uint64_t now);
  std::optional<uint32_t> p95(std::string_view fingerprint) const;
  // "fp=p95" for every window with samples, sorted by bytes, joined by ","; "" when none.
  // Only items that read back as themselves are written: a fingerprint holding "," or "=" or
  // that is not UTF-8 is left out, and so is an item that would take the text past
  // kMaxP95TextBytes.
  std::string export_p95() const;
  // Adds one sample, clamped to 32 bits, to the network's window.
  void seed_p95(std::string_view fingerprint, uint64_t value);

  // The kind may be dialled at `now`: past both its cool-down and its kill switch.
  bool may_dial(uint64_t now) const { return now >= cooldown_until_ms && now >= killswitch_until_ms; }
  Rank rank(std::string_view fingerprint) const;
};

using StatsMap = std::map<TransportKind, TransportStats>;

// The entry of a kind; a missing one is a broken invariant and stops the process.
const TransportStats& stats_of(const StatsMap& stats, TransportKind kind);
TransportStats& stats_of(StatsMap& stats, TransportKind kind);

// [Doh, Doq] when Doh ranks strictly better on this network, else [Doq, Doh].
std::array<TransportKind, 2> plan_order(const StatsMap& stats, std::string_view fingerprint);
// The wait before a race's second launch: the first kind's p95 on this network clamped to
// 150..600, or 250 without samples.
uint64_t stagger_ms(const StatsMap& stats, TransportKind first, std::string_view fingerprint);

// The persisted key of a kind: "p95.doq", "p95.doh", "p95.udp".
std::string p95_key(TransportKind kind);

// Reads a persisted "p95." text back into (fingerprint, value) items in text order. Items are
// split at ","; the key is the text before the first "=", the value an unsigned decimal with an
// optional leading "+". Items without "=", with nothing after it, or with a bad or overflowing
// number are skipped; nothing is trimmed. Text that is not UTF-8, or longer than
// kMaxP95TextBytes, gives no items.
std::vector<std::pair<std::string, uint64_t>> parse_p95_text(std::string_view text);

}  // namespace norvale::ranking
