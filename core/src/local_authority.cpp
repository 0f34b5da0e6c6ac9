/*
 * Keeps what the current network has shown about local names. It holds a capped, insertion-ordered
 * list of exact names with their Proof, suffixes learned from a portal host, negative records with
 * an expiry, and a token bucket. Every lookup and update normalizes the name first, so callers may
 * pass raw text. An exact record takes precedence over a suffix, and admitting a name clears its
 * negative record.
 */
#include "local_authority.h"

#include <algorithm>
#include <array>
#include <limits>

#include "clock.h"
#include "utf8.h"

namespace norvale::local_authority {
namespace {

bool equals_or_below(std::string_view n, std::string_view domain) {
  if (n == domain) return true;
  return n.size() > domain.size() && n.ends_with(domain) && n[n.size() - domain.size() - 1] == '.';
}

constexpr std::array<std::string_view, 9> kSecondLevel = {"com", "net", "org", "gov", "edu",
                                                          "co",  "ac",  "or",  "ne"};

}  // namespace

std::string normalize(std::string_view name) {
  name = utf8::trim(name);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects normalized text: an upper-case letter fails like any other byte outside a-z, 0-9 and
// "-".
bool valid_hostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  bool non_digit = false;
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;  // also rejects every non-ASCII byte
      if (c < '0' || c > '9') non_digit = true;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && non_digit;
}

std::optional<std::string> registrable_suffix(std::string_view name) {
  std::string n = normalize(name);
  std::vector<std::string_view> labels;
  std::string_view rest = n;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!label.empty()) labels.push_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return std::nullopt;
  // Example: "login.example.com" takes "example.com"; "login.example.co.uk" has "co" second to
  // last and takes "example.co.uk". Empty labels from doubled dots were dropped above.
  size_t take = 2;
  if (labels.size() > 2 &&
      std::find(kSecondLevel.begin(), kSecondLevel.end(), labels[labels.size() - 2]) != kSecondLevel.end()) {
    take = 3;
  }
  std::string out;
  for (size_t i = labels.size() - take; i < labels.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out.append(labels[i]);
  }
  return out;
}

// Restores every member to its default-constructed value, emptying all records and the token
// bucket state.
void LocalAuthority::reset() { *this = LocalAuthority(); }

const Proof* LocalAuthority::find_exact(std::string_view name) const {
  for (const auto& [n, proof] : exact_) {
    if (n == name) return &proof;
  }
  return nullptr;
}

std::optional<Proof> LocalAuthority::exact(std::string_view name) const {
  const Proof* p = find_exact(normalize(name));
  if (p == nullptr) return std::nullopt;
  return *p;
}

bool LocalAuthority::under_suffix_normalized(std::string_view name) const {
  return std::any_of(suffixes_.begin(), suffixes_.end(),
                     [&](const std::string& s) { return equals_or_below(name, s); });
}

bool LocalAuthority::under_suffix(std::string_view name) const {
  std::string n = normalize(name);
  // True only for names known through a suffix alone; a name with its own exact record is not
  // reported here.
  return find_exact(n) == nullptr && under_suffix_normalized(n);
}

std::optional<Proof> LocalAuthority::contains(std::string_view name) const {
  std::string n = normalize(name);
  if (const Proof* p = find_exact(n)) return *p;
  if (under_suffix_normalized(n)) return Proof::Portal;
  return std::nullopt;
}

bool LocalAuthority::admit(std::string_view name, Proof proof) { return admit_normalized(normalize(name), proof); }

bool LocalAuthority::admit_normalized(std::string name, Proof proof) {
  // A name already present keeps its first proof and its place, and the call reports false.
  if (find_exact(name) != nullptr) return false;
  // When the list is full, the oldest admitted name is dropped to make room.
  if (exact_.size() >= kMaxExact) exact_.erase(exact_.begin());
  // Admission cancels a negative record, so negative_recent stops reporting the name.
  negatives_.erase(name);
  exact_.emplace_back(std::move(name), proof);
  return true;
}

void LocalAuthority::evict(std::string_view name) {
  std::string n = normalize(name);
  // Suffixes are left alone, so contains may still find an evicted name through a learned suffix.
  std::erase_if(exact_, [&](const auto& e) { return e.first == n; });
}

void LocalAuthority::remember_negative(std::string_view name, uint64_t now) {
  if (negatives_.size() >= kMaxNegatives) {
    // Expired records are purged only when the table is full.
    std::erase_if(negatives_, [&](const auto& e) { return e.second <= now; });
  }
  // A full table of live records refuses even a refresh of an existing one.
  if (negatives_.size() >= kMaxNegatives) return;
  // Saturates instead of wrapping, so a time near the top of the range still gives a record that
  // expires last rather than at once.
  uint64_t until = now > std::numeric_limits<uint64_t>::max() - kNegativeTtlMs
                       ? std::numeric_limits<uint64_t>::max()
                       : now + kNegativeTtlMs;
  negatives_[normalize(name)] = until;
}

bool LocalAuthority::negative_recent(std::string_view name, uint64_t now) const {
  auto it = negatives_.find(normalize(name));
  // At now equal to the expiry the record is over, matching the purge's "<= now".
  return it != negatives_.end() && now < it->second;
}

bool LocalAuthority::try_take_token(uint64_t now) {
  if (!tokens_refilled_at_) tokens_refilled_at_ = now;
  // Example: with 2.5 refill intervals elapsed, k is 2, so two tokens are added up to kMaxTokens
  // and the refill time moves by two intervals, keeping the half interval.
  uint64_t k = clock::elapsed(now, *tokens_refilled_at_) / kTokenRefillMs;
  if (k > 0) {
    // The started interval's remainder is kept even when the bucket was already full.
    tokens_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{tokens_} + k, kMaxTokens));
    *tokens_refilled_at_ += k * kTokenRefillMs;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

bool LocalAuthority::admit_portal_host(std::string_view host, uint64_t now) {
  std::string h = normalize(host);
  // Only the first valid portal host is taken; later ones are refused until reset.
  if (!valid_hostname(h) || portal_host_) return false;
  portal_host_ = h;
  // The result is ignored: a host already admitted keeps its earlier proof, but it still becomes
  // portal_host_ and contributes its suffix.
  admit_normalized(h, Proof::Portal);
  if (std::optional<std::string> suffix = registrable_suffix(h)) {
    if (std::find(suffixes_.begin(), suffixes_.end(), *suffix) == suffixes_.end()) {
      suffixes_.push_back(std::move(*suffix));
    }
    suffixes_learned_at_ = now;
  }
  return true;
}

void LocalAuthority::expire_suffixes(uint64_t now) {
  // Clears all learned suffixes at once; exact records, the portal host's included, stay.
  if (suffixes_learned_at_ && clock::elapsed(now, *suffixes_learned_at_) > kSuffixLifetimeMs) {
    suffixes_.clear();
    suffixes_learned_at_.reset();
  }
}

}  // namespace norvale::local_authority
