/*
 * Keeps each transport kind's health record, derives a race's order and stagger from those
 * records, and writes and reads back the persisted p95 text. Export writes only items that
 * parse_p95_text reads back as the same pair, within the same size limit.
 */
#include "ranking.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clock.h"
#include "fatal.h"
#include "utf8.h"

namespace norvale::ranking {

namespace {

// Saturates instead of wrapping, so a deadline near the top of the range cannot turn into a small
// time.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: "18446744073709551615" is accepted, while "18446744073709551616"
    // is refused at its last digit.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void LatencyWindowStats::add(uint32_t sample_ms) {
  // A full ring overwrites its oldest sample at start_ and moves start_ on, so reading from start_
  // stays in arrival order.
  if (count_ == kLatencyWindowSize) {
    ring_[start_] = sample_ms;
    start_ = (start_ + 1) % kLatencyWindowSize;
  } else {
    ring_[(start_ + count_) % kLatencyWindowSize] = sample_ms;
    ++count_;
  }
}

std::vector<uint32_t> LatencyWindowStats::samples() const {
  std::vector<uint32_t> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(ring_[(start_ + i) % kLatencyWindowSize]);
  return out;
}

std::optional<uint32_t> LatencyWindowStats::p95() const {
  if (count_ == 0) return std::nullopt;
  std::array<uint32_t, kLatencyWindowSize> sorted{};
  for (size_t i = 0; i < count_; ++i) sorted[i] = ring_[(start_ + i) % kLatencyWindowSize];
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count_));
  // Nearest rank: 50 samples give ceil(47.5) = 48, the 48th smallest; one sample gives rank 1. The
  // clamp keeps the rank within 1..count_.
  auto rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(count_)));
  rank = std::clamp<size_t>(rank, 1, count_);
  return sorted[rank - 1];
}

void TransportStats::record_success(std::string_view fingerprint, uint32_t latency_ms, uint64_t now) {
  auto it = windows.find(fingerprint);
  if (it == windows.end()) it = windows.emplace(std::string(fingerprint), LatencyWindowStats{}).first;
  it->second.add(latency_ms);
  // One success clears the whole failure state, kill switch included, so the kind may be dialled
  // again at once.
  consec_fail = 0;
  breaker_trips = 0;
  demoted = false;
  last_success_at_ms = now;
  ++successes;
  breaker_opened_at_ms.reset();
  cooldown_until_ms = 0;
  killswitch_until_ms = 0;
}

HardFailureOutcome TransportStats::record_hard_failure(uint64_t now) {
  if (consec_fail < std::numeric_limits<uint32_t>::max()) ++consec_fail;
  ++hard_failures;
  // The first failure of a run is only counted; cool-down and breaker start with the second.
  if (consec_fail == 1) return {};
  if (consec_fail >= kDemoteAfterFailures) demoted = true;

  HardFailureOutcome out;
  // Reports a new cool-down only when none was running at now; the end only moves later here.
  out.cooldown_opened = now >= cooldown_until_ms;
  cooldown_until_ms = std::max(cooldown_until_ms, add_sat(now, kCooldownMs));

  // The breaker trips at most once per grace period.
  if (breaker_opened_at_ms && clock::elapsed(now, *breaker_opened_at_ms) < kBreakerGraceMs) return out;

  breaker_opened_at_ms = now;
  if (breaker_trips < std::numeric_limits<uint32_t>::max()) ++breaker_trips;
  const uint64_t previous_kill = killswitch_until_ms;
  // The fifth trip since the last success, and every trip after it, sets the kill switch to now +
  // 300 s; it counts as opened only when none was running before.
  if (breaker_trips >= kKillswitchTrips) killswitch_until_ms = add_sat(now, kKillswitchMs);
  out.killswitch_opened = now >= previous_kill && now < killswitch_until_ms;
  return out;
}

void TransportStats::note_attempt_sent(uint64_t now) {
  // Only while a run of two or more failures lasts does each send push the cool-down to now + 30
  // s.
  if (consec_fail >= 2) cooldown_until_ms = std::max(cooldown_until_ms, add_sat(now, kCooldownMs));
}

std::optional<uint32_t> TransportStats::p95(std::string_view fingerprint) const {
  auto it = windows.find(fingerprint);
  if (it == windows.end()) return std::nullopt;
  return it->second.p95();
}

std::string TransportStats::export_p95() const {
  std::vector<std::string> items;
  for (const auto& [fingerprint, window] : windows) {
    // The network's fingerprint comes from the host; one the reader would split elsewhere, or
    // refuse with the whole text, is not written.
    if (fingerprint.find_first_of(",=") != std::string::npos || !utf8::valid(fingerprint)) continue;
    if (auto p = window.p95()) items.push_back(fingerprint + "=" + std::to_string(*p));
  }
  // Byte order of the whole item, which is not the map's key order once "=" is appended.
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) {
    // Counts the comma before every item but the first; an item that does not fit is skipped, and
    // a shorter later one may still be added.
    const size_t needed = item.size() + (out.empty() ? 0 : 1);
    if (out.size() + needed > kMaxP95TextBytes) continue;  // the reader would refuse it all
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

void TransportStats::seed_p95(std::string_view fingerprint, uint64_t value) {
  auto it = windows.find(fingerprint);
  if (it == windows.end()) it = windows.emplace(std::string(fingerprint), LatencyWindowStats{}).first;
  it->second.add(static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max())));
}

Rank TransportStats::rank(std::string_view fingerprint) const {
  // Compared field by field: (false, 0, 400) ranks before (true, 0, 20).
  return {demoted, consec_fail, p95(fingerprint).value_or(kUnmeasuredLatencyMs)};
}

const TransportStats& stats_of(const StatsMap& stats, TransportKind kind) {
  auto it = stats.find(kind);
  if (it == stats.end()) fatal("no entry found for key");
  return it->second;
}

TransportStats& stats_of(StatsMap& stats, TransportKind kind) {
  auto it = stats.find(kind);
  if (it == stats.end()) fatal("no entry found for key");
  return it->second;
}

std::array<TransportKind, 2> plan_order(const StatsMap& stats, std::string_view fingerprint) {
  const Rank doq = stats_of(stats, TransportKind::Doq).rank(fingerprint);
  const Rank doh = stats_of(stats, TransportKind::Doh).rank(fingerprint);
  // A tie goes to Doq.
  if (doh < doq) return {TransportKind::Doh, TransportKind::Doq};
  return {TransportKind::Doq, TransportKind::Doh};
}

uint64_t stagger_ms(const StatsMap& stats, TransportKind first, std::string_view fingerprint) {
  auto p = stats_of(stats, first).p95(fingerprint);
  if (!p) return kStaggerDefaultMs;
  // A p95 of 90 gives 150, one of 400 stays 400, and one of 2000 gives 600.
  return std::clamp<uint64_t>(*p, kStaggerMinMs, kStaggerMaxMs);
}

std::string p95_key(TransportKind kind) { return "p95." + std::string(kind_short_name(kind)); }

std::vector<std::pair<std::string, uint64_t>> parse_p95_text(std::string_view text) {
  std::vector<std::pair<std::string, uint64_t>> items;
  if (text.size() > kMaxP95TextBytes || !utf8::valid(text)) return items;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      // The key may be empty; a value holding a further "=" fails to parse, and the item is
      // dropped.
      if (auto v = parse_unsigned(item.substr(eq + 1))) items.emplace_back(std::string(item.substr(0, eq)), *v);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return items;
}

}  // namespace norvale::ranking
