// The records of one outstanding upstream exchange. A Race is one distinct question in flight:
// the query as sent upstream (carrying the race's own DNS id), its transport attempts and the
// clients waiting for it. The engine owns every race; nothing here does I/O or reads a clock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "norvale/types.h"
#include "transport.h"

namespace norvale::racer {

inline constexpr uint64_t kRaceDeadlineMs = 2'000;  // a race gives up after this long
inline constexpr uint64_t kSoftDeadlineMs = 1'500;  // an attempt is given up after this long

// A client waiting for a race's answer, with the DNS id it used.
struct Waiter {
  uint64_t client_id = 0;
  uint16_t client_txid = 0;
  bool operator==(const Waiter&) const = default;
};

// One send of a race's query on one transport.
struct Attempt {
  uint64_t sent_at = 0;
  uint64_t soft_deadline = 0;  // sent_at + kSoftDeadlineMs
  uint64_t generation = 0;     // the kind's transport generation when sent
  TransportKind kind = TransportKind::Doq;
  bool operator==(const Attempt&) const = default;
};

// A race has at most a handful of attempts, so a flat list in send order (ids ascending)
// serves as its attempt map.
class AttemptMap {
 public:
  using Item = std::pair<uint64_t, Attempt>;

  void insert(uint64_t id, const Attempt& attempt) { items_.emplace_back(id, attempt); }
  const Attempt* find(uint64_t id) const {
    for (const auto& item : items_)
      if (item.first == id) return &item.second;
    return nullptr;
  }
  // Removes and returns the attempt of that id.
  std::optional<Attempt> take(uint64_t id) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == id) {
        Attempt a = it->second;
        items_.erase(it);
        return a;
      }
    }
    return std::nullopt;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// A set of transport kinds.
class KindSet {
 public:
  void insert(TransportKind k) { bits_ |= bit(k); }
  bool contains(TransportKind k) const { return (bits_ & bit(k)) != 0; }
  bool empty() const { return bits_ == 0; }
  bool operator==(const KindSet&) const = default;

 private:
  static uint8_t bit(TransportKind k) { return static_cast<uint8_t>(1u << static_cast<uint8_t>(k)); }
  uint8_t bits_ = 0;
};

struct Race {
  std::optional<uint64_t> floor_plain_id;  // the race's outstanding floor forward
  std::string qname;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool dnssec_ok = false;
  Bytes query;                  // the client's query with the upstream DNS id in bytes 0-1
  std::vector<Waiter> waiters;  // empty for an engine probe nobody joined
  AttemptMap attempts;          // attempts in flight
  KindSet launched;             // kinds already tried
  std::vector<uint64_t> superseded_attempts;  // cancelled and sent again by a reopen
  uint64_t started_at = 0;
  uint64_t deadline = 0;   // started_at + kRaceDeadlineMs
  uint64_t second_at = 0;  // when the second kind may be launched
  std::array<TransportKind, 2> order{TransportKind::Doq, TransportKind::Doh};
  bool second_launched = false;
  bool internal = false;  // an engine probe (liveness, calibration, plain-tier sentinel)
  bool sentinel = false;  // the plain-tier sentinel check
  std::optional<TransportKind> only_kind;  // pinned to this kind (the sentinel: Udp)
  // The time of the race's live entry in the engine's race timer queue (kNoTimer: none). The
  // queue relies on due_at() never moving earlier behind its back: deadline and second_at are
  // fixed at creation, second_launched only turns true, and attempts are added only by
  // Engine::dispatch_attempt, which moves the entry earlier when its soft deadline needs it.
  uint64_t timer_at = kNoTimer;

  static constexpr uint64_t kNoTimer = std::numeric_limits<uint64_t>::max();

  cache::CacheKey key() const { return cache::CacheKey{qname, qtype, qclass, dnssec_ok}; }
  // The earliest moment the tick has work for this race: its deadline, its second launch, or
  // an attempt's soft deadline.
  uint64_t due_at() const {
    uint64_t due = deadline;
    if (!second_launched) due = std::min(due, second_at);
    for (const auto& [id, attempt] : attempts) due = std::min(due, attempt.soft_deadline);
    return due;
  }
  bool is_superseded(uint64_t attempt_id) const {
    for (uint64_t id : superseded_attempts)
      if (id == attempt_id) return true;
    return false;
  }
};

}  // namespace norvale::racer
