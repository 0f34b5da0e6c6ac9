/*
 * Reads upstream DNS answers to learn the filter's block address from the calibration name, to
 * spot block answers and to limit how often each blocked name is reported. observe() is the single
 * writer: it sets the learned address and keeps a per-name table of report times and counts of
 * held-back answers. calibration_due() and is_block_answer() only read that state, and the engine
 * sets calibration_sent_at itself.
 */
#include "blocklog.h"

#include <limits>
#include <utility>

#include "clock.h"
#include "dns.h"
#include "consts.h"

namespace norvale::blocklog {

BlockLog::BlockLog() : BlockLog(std::string(consts::kVendorDomain), std::string(consts::kCalibrationName)) {}

BlockLog::BlockLog(std::string vendor_domain, std::string calibration_name)
    : vendor_domain_(std::move(vendor_domain)), calibration_name_(std::move(calibration_name)) {}

std::optional<Blocked> BlockLog::observe(std::string_view name, uint16_t qtype, std::span<const uint8_t> answer,
                                         uint64_t now) {
  if (name == calibration_name_) {
    if (qtype == kTypeA) {
      if (auto a = dns::first_a_record(answer)) {
        block_address = *a;
        block_address_learned_at = now;
      }
    }
    return std::nullopt;
  }
  // Matches only at a label boundary: with vendor domain "b.c", the name "a.b.c" is skipped, but
  // "ab.c" is checked, because the byte before the suffix must be a dot.
  if (name == vendor_domain_ ||
      (name.size() > vendor_domain_.size() && name.ends_with(vendor_domain_) &&
       name[name.size() - vendor_domain_.size() - 1] == '.')) {
    return std::nullopt;
  }

  bool blocked = false;
  // An A answer can only be judged once calibration has learned the address; an AAAA answer is
  // compared with the fixed IPv6 block address.
  if (qtype == kTypeA) {
    if (block_address) {
      auto a = dns::first_a_record(answer);
      blocked = a && *a == *block_address;
    }
  } else if (qtype == kTypeAaaa) {
    auto aaaa = dns::first_aaaa_record(answer);
    blocked = aaaa && *aaaa == consts::kBlockAddressV6;
  }
  if (!blocked) return std::nullopt;

  auto it = domains_.find(std::string(name));
  if (it == domains_.end()) {
    // Only a new name in a full table evicts, after a linear scan of all 512 entries for the
    // oldest last_seen_at.
    if (domains_.size() >= kMaxDomains) {
      auto oldest = domains_.begin();
      for (auto e = domains_.begin(); e != domains_.end(); ++e) {
        if (e->second.last_seen_at < oldest->second.last_seen_at) oldest = e;
      }
      domains_.erase(oldest);
    }
    it = domains_.emplace(std::string(name), DomainState{}).first;
  }
  DomainState& st = it->second;
  st.last_seen_at = now;
  // A name's first block answer is reported at once with 0 suppressed. For example, answers at 0
  // s, 10 s and 20 s give a report, then two held back; an answer at 3600 s reports with
  // suppressed 2.
  if (st.last_logged_at && clock::elapsed(now, *st.last_logged_at) < kReportWindowMs) {
    // Saturating: a name blocked more than 4 billion times in an hour stays at the maximum.
    if (st.suppressed != std::numeric_limits<uint32_t>::max()) ++st.suppressed;
    return Blocked{false, 0};
  }
  Blocked out{true, st.suppressed};
  st.suppressed = 0;
  st.last_logged_at = now;
  return out;
}

bool BlockLog::is_block_answer(std::span<const uint8_t> answer) const {
  if (auto aaaa = dns::first_aaaa_record(answer); aaaa && *aaaa == consts::kBlockAddressV6) return true;
  if (!block_address) return false;
  auto a = dns::first_a_record(answer);
  return a && *a == *block_address;
}

bool BlockLog::calibration_due(uint64_t now) const {
  // Both conditions are needed: a stale or missing address alone would resend the query on every
  // call.
  bool stale = !block_address || clock::elapsed(now, block_address_learned_at) >= kRecalibrateAfterMs;
  bool quiet = !calibration_sent_at || clock::elapsed(now, *calibration_sent_at) >= kCalibrationRetryMs;
  return stale && quiet;
}

const DomainState* BlockLog::domain(std::string_view name) const {
  auto it = domains_.find(std::string(name));
  return it == domains_.end() ? nullptr : &it->second;
}

}  // namespace norvale::blocklog
