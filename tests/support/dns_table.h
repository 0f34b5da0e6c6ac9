// A table of prepared DNS replies for the test servers: a query is looked up by its lower-cased
// name and type, and answered with the stored reply carrying the query's id. A name the table
// does not hold gets SERVFAIL or NXDOMAIN (settable); a query that cannot be read gets FORMERR,
// or nothing when not even its header is there. Safe to use from several threads.
// Also small builders for queries and replies, so the tests need no DNS code of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "norvale/types.h"

namespace norvale::testing {

enum class MissAnswer { ServFail, NxDomain };

// The (lower-cased name without a final dot, qtype) of a single-question query, or nothing.
std::optional<std::pair<std::string, uint16_t>> dns_question(std::span<const uint8_t> query);

// The wire form of a dotted name, its labels as written: no case change and no length check,
// so tests can also build names a parser must refuse. "" is the root.
Bytes wire_name(std::string_view dotted);
// A recursion-desired query for one name (labels of 1..63 bytes; no check of the total length).
Bytes dns_query(uint16_t id, std::string_view name, uint16_t qtype);
// A reply (id 0, RD RA set) with one A / AAAA answer for the name, written lower-cased.
// Throws std::invalid_argument for a name that cannot be encoded.
Bytes dns_reply_a(std::string_view name, const std::array<uint8_t, 4>& addr, uint32_t ttl = 300);
Bytes dns_reply_aaaa(std::string_view name, const std::array<uint8_t, 16>& addr,
                     uint32_t ttl = 300);
// The message with its first two bytes set to the id (unchanged when shorter than 2 bytes).
Bytes dns_with_id(Bytes message, uint16_t id);

class DnsTable {
 public:
  // The reply's id is replaced by each query's id when it is served.
  void add(std::string_view name, uint16_t qtype, Bytes reply);
  void set_miss(MissAnswer miss);
  // The reply for the query; empty when the query has no complete header.
  Bytes answer(std::span<const uint8_t> query) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, Bytes> replies_;
  MissAnswer miss_ = MissAnswer::ServFail;
};

// A table holding one A reply for the name, shared the way UdpDnsServer takes it.
std::shared_ptr<DnsTable> table_with_a(std::string_view name, const std::array<uint8_t, 4>& addr,
                                       uint32_t ttl = 300);

}  // namespace norvale::testing
