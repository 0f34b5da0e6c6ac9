// The engine's memory of which names the attached network's own resolver answers for: exact
// names proven local (at most 64, oldest dropped first), suffixes learned from the captive-portal
// host (forgotten after 15 minutes), names recently answered negatively (at most 256, 60 s each)
// and a token bucket limiting learning round trips (8 tokens, one back every 30 s). Everything
// is forgotten by reset on a network change. Names are normalised before every use (see
// normalize). Single-threaded: the engine's owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keyed_hash.h"
#include "netaddr.h"

namespace norvale::local_authority {

// Why a name counts as local. Where a byte stands for an optional proof, kNoProof is "none".
enum class Proof : uint8_t { Negative = 0, Portal = 1, Confirmed = 2 };
inline constexpr uint8_t kNoProof = 255;

inline constexpr size_t kMaxExact = 64;
inline constexpr size_t kMaxNegatives = 256;
inline constexpr uint64_t kNegativeTtlMs = 60'000;
inline constexpr uint32_t kMaxTokens = 8;
inline constexpr uint64_t kTokenRefillMs = 30'000;
inline constexpr uint64_t kSuffixLifetimeMs = 900'000;

// Trims Unicode white space at both ends, then every trailing ".", then lower-cases A-Z.
std::string normalize(std::string_view name);

// Host-name syntax: 1..253 ASCII bytes, at least two dot-separated labels of 1..63 bytes from
// a-z, 0-9 and "-" (no leading or trailing "-"), and not all digits. Expects a normalised name.
bool valid_hostname(std::string_view name);

// The registrable domain of a name: its last two labels, or last three when the second-to-last
// is a common second-level label ("co.uk", "com.au"); none for fewer than two labels.
std::optional<std::string> registrable_suffix(std::string_view name);

class LocalAuthority {
 public:
  LocalAuthority() = default;

  // Everything back to its initial state.
  void reset();

  std::optional<Proof> exact(std::string_view name) const;
  // True when the name has no exact entry and equals or lies under a learned suffix.
  bool under_suffix(std::string_view name) const;
  // The exact proof, else Portal when under a learned suffix, else none.
  std::optional<Proof> contains(std::string_view name) const;
  // Adds the name (dropping the oldest entry when full) and clears its negative record; false
  // when it was already there (its proof is kept).
  bool admit(std::string_view name, Proof proof);
  void evict(std::string_view name);

  // Remembers a negative answer for 60 s. With the table full of live records the new record
  // (or refresh) is dropped.
  void remember_negative(std::string_view name, uint64_t now);
  bool negative_recent(std::string_view name, uint64_t now) const;

  // Takes one learning token if any is left after refilling.
  bool try_take_token(uint64_t now);

  // Takes the first valid portal host since the last reset: admits it with proof Portal and
  // learns its registrable suffix. False for an invalid host or once a host was taken.
  bool admit_portal_host(std::string_view host, uint64_t now);
  // Forgets all suffixes once the last was learned more than 15 minutes ago.
  void expire_suffixes(uint64_t now);

  // Read-only views.
  uint32_t tokens() const { return tokens_; }
  std::optional<uint64_t> tokens_refilled_at() const { return tokens_refilled_at_; }
  const std::vector<std::pair<std::string, Proof>>& exact_entries() const { return exact_; }
  size_t negative_count() const { return negatives_.size(); }
  const std::vector<std::string>& suffixes() const { return suffixes_; }
  std::optional<uint64_t> suffixes_learned_at() const { return suffixes_learned_at_; }
  const std::optional<std::string>& portal_host() const { return portal_host_; }

  // The router breaker, written by the engine: the hold-off during which no speculative
  // learning starts, and the count of consecutive learning forwards that timed out.
  std::optional<uint64_t> router_silent_until;
  uint32_t router_timeouts = 0;

 private:
  bool admit_normalized(std::string name, Proof proof);
  bool under_suffix_normalized(std::string_view name) const;
  const Proof* find_exact(std::string_view name) const;

  uint32_t tokens_ = kMaxTokens;
  std::optional<uint64_t> tokens_refilled_at_;
  std::vector<std::pair<std::string, Proof>> exact_;  // oldest first
  // name -> until; keyed hashing because the names come from queries
  std::unordered_map<std::string, uint64_t, keyed_hash::KeyedHash<std::string>> negatives_;
  std::vector<std::string> suffixes_;
  std::optional<uint64_t> suffixes_learned_at_;
  std::optional<std::string> portal_host_;
};

}  // namespace norvale::local_authority
