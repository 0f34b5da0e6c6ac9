// The block-address log: learns the filter's block-page IPv4 address from the answer to a
// calibration name the filter always blocks, recognises block answers among upstream answers
// (A = the learned address, AAAA = ::1), and de-duplicates their reports per name for an hour
// over a table of at most 512 names (the least recently seen name makes room). The engine owns
// one, never resets it, and schedules the calibration query with calibration_due.
// Single-threaded: the engine's owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keyed_hash.h"

namespace norvale::blocklog {

inline constexpr size_t kMaxDomains = 512;
inline constexpr uint64_t kReportWindowMs = 3'600'000;
// The learned address is refreshed once it is a day old; calibration queries go out at most
// once an hour.
inline constexpr uint64_t kRecalibrateAfterMs = 86'400'000;
inline constexpr uint64_t kCalibrationRetryMs = 3'600'000;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAaaa = 28;

struct DomainState {
  std::optional<uint64_t> last_logged_at;  // absent until the first report
  uint64_t last_seen_at = 0;               // last block answer seen; eviction order
  uint32_t suppressed = 0;                 // block answers not reported since the last report
  bool operator==(const DomainState&) const = default;
};

// A block answer: report it when `report` is set, with `suppressed` answers held back since
// the name's previous report.
struct Blocked {
  bool report = false;
  uint32_t suppressed = 0;
  bool operator==(const Blocked&) const = default;
};

class BlockLog {
 public:
  // Uses the build's vendor domain and calibration name.
  BlockLog();
  BlockLog(std::string vendor_domain, std::string calibration_name);

  // Looks at one upstream answer for (name, qtype). Names are compared byte for byte as given.
  // The calibration name teaches the block address and is never reported; names under the
  // vendor's domain are never reported. Nothing for an answer that is not a block answer.
  std::optional<Blocked> observe(std::string_view name, uint16_t qtype, std::span<const uint8_t> answer,
                                 uint64_t now);

  // True when the answer's first AAAA record is ::1, or the block address is learned and the
  // answer's first A record equals it.
  bool is_block_answer(std::span<const uint8_t> answer) const;

  // A calibration query is due when the block address is missing or a day old and none was
  // sent within the last hour. The engine sets calibration_sent_at when it sends one.
  bool calibration_due(uint64_t now) const;

  const std::string& calibration_name() const { return calibration_name_; }
  const std::string& vendor_domain() const { return vendor_domain_; }
  const DomainState* domain(std::string_view name) const;
  size_t domain_count() const { return domains_.size(); }

  std::optional<uint64_t> calibration_sent_at;
  std::optional<std::array<uint8_t, 4>> block_address;
  uint64_t block_address_learned_at = 0;

 private:
  std::string vendor_domain_;
  std::string calibration_name_;
  // Keyed hashing: the names come from queries.
  std::unordered_map<std::string, DomainState, keyed_hash::KeyedHash<std::string>> domains_;
};

}  // namespace norvale::blocklog
