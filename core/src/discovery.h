// Resolver discovery: the stateless pieces of the TXT exchange through which a host learns the
// anycast resolver addresses and the local-authority policy. Build the TXT query, check that an
// answer belongs to it, read its TXT texts, find the "dns<N>=<IPv4>" server tokens and the
// "la=<on|off>" policy word in them, and merge the result with the built-in and the previously
// used address sets. Pure functions; nothing fails: a malformed or foreign answer gives empty
// lists and no policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvale/types.h"

namespace norvale::discovery {

using View = std::span<const uint8_t>;
using AddressList = std::vector<std::string>;

inline constexpr uint16_t kTypeTxt = 16;
// A merged set keeps previously used addresses only while it holds fewer than this many.
inline constexpr size_t kRetainLimit = 16;

// The TXT query for `name` under DNS id `txid`; nothing when the name cannot be encoded (a label
// longer than 63 bytes or a name longer than 255 bytes on the wire).
std::optional<Bytes> build_txt_query(uint16_t txid, std::string_view name);

// The first two bytes as a big-endian number.
std::optional<uint16_t> read_txid(View message);

// A response with our id, QR set, RCODE 0, exactly one question and at least one answer.
bool answers_our_query(View response, uint16_t txid);

// One text per non-empty TXT answer record, in answer order: its character-strings decoded one by
// one as UTF-8 (bad bytes become U+FFFD) and joined without separator. Truncated records end the
// reading; what was read before is kept.
std::vector<std::string> parse_txt_records(View response);

// The strict IPv4 addresses of the server tokens in `text`, in order of appearance.
AddressList parse_dns_servers(std::string_view text);

// The server addresses of every TXT text of a response that answers our query; duplicates kept.
AddressList parse_discovered_servers(View response, uint16_t txid);

// The first white-space separated word "la=<value>" with a recognised value: true for 1/on/true,
// false for 0/off/false (value case-insensitive). Nothing without such a word.
std::optional<bool> parse_local_authority_policy(std::string_view text);

// Dotted-decimal IPv4 exactly as it would be printed: no leading zeros, no blanks, each part <= 255.
bool is_strict_ipv4(std::string_view text);

// Drops entries that are blank after trimming white space (others keep their exact text), sorts
// by bytes and removes duplicates.
AddressList normalize_set(const AddressList& list);

// The normalised union of two lists.
AddressList effective_set(const AddressList& a, const AddressList& b);

// The union of discovered and baked, topped up from `previous` (in ascending order) while it
// holds fewer than 16 entries; a discovery answer alone never removes a previous address from a
// small set.
AddressList retained_effective_set(const AddressList& discovered, const AddressList& baked,
                                   const AddressList& previous);

// True when the two normalised sets differ.
bool set_changed(const AddressList& a, const AddressList& b);

}  // namespace norvale::discovery
