// The core's knowledge of the DNS wire format (RFC 1035 with the EDNS OPT record). Pure
// functions over byte strings: none keeps state, none throws, and a message that cannot be
// walked gives the function's "nothing" result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netaddr.h"
#include "norvale/types.h"

namespace norvale::dns {

using View = std::span<const uint8_t>;

struct Question {
  uint16_t txid = 0;
  // Lower-case dotted labels without a final dot; root is "". A dot or backslash inside a
  // label is escaped as "\." and "\\", so distinct names never share a text.
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  bool operator==(const Question&) const = default;
};

// Names are encoded without compression or case change, skipping empty pieces between dots;
// "\." and "\\" inside a piece stand for a dot and a backslash of the label, as parse_question
// writes them.
// The encoder does not check lengths: callers pass names whose labels are at most 63 bytes and
// whose encoding is at most 255 bytes, and callers taking names from outside check
// name_encodable first (a longer label would get a wrong length byte). The reply builders
// below do so themselves and give nothing for a name they cannot write back.
Bytes build_query(uint16_t id, std::string_view name, uint16_t qtype);
std::optional<Question> parse_question(View message);
Bytes synth_servfail(View query);
// The same reply with another RCODE (low 4 bits of rcode): synth_servfail is synth_error(q, 2).
Bytes synth_error(View query, uint8_t rcode);
std::optional<Bytes> strip_to_answer(View reply);
// The reply cut to its header (TC set, the other counts 0) and its first question, for an
// answer too large for the way back to the client. A reply whose question cannot be walked
// keeps only its header, with QDCOUNT 0.
Bytes truncated_reply(View reply);
bool rewrite_ttls(std::span<uint8_t> reply, uint32_t ttl);
std::optional<uint32_t> min_ttl(View reply);
// As min_ttl, but a TTL with the top bit set counts as 0 (RFC 2181 section 8): what a cache
// may keep the reply for.
std::optional<uint32_t> min_effective_ttl(View reply);
void set_txid(std::span<uint8_t> message, uint16_t id);
bool dnssec_ok(View message);
// A reply matches when QR is set, the ids agree and (unless id_only) it has exactly one
// question, byte for byte the query's first one.
bool response_matches_query(View reply, View query);
bool response_matches_query_with(View reply, View query, bool id_only);
std::optional<std::array<uint8_t, 4>> first_a_record(View reply);
std::optional<std::array<uint8_t, 16>> first_aaaa_record(View reply);
std::vector<netaddr::IpAddr> answer_addresses(View reply);
bool is_negative_for_address(View reply);
std::optional<Bytes> build_a_response(View query, uint32_t ttl, const std::array<uint8_t, 4>& addr);
std::optional<Bytes> build_aaaa_response(View query, uint32_t ttl, const std::array<uint8_t, 16>& addr);
std::optional<Bytes> build_negative_response(View query, uint8_t rcode,
                                             std::optional<std::string_view> target);

// True when the name's labels are all 1..63 bytes after dropping empty pieces and its wire
// encoding fits in 255 bytes. Callers that encode names from outside check this first.
bool name_encodable(std::string_view name);

}  // namespace norvale::dns
