/*
 * Reads the single question of a query with its own strict parser and serves stored replies
 * restamped with the query's id. Error replies are built from the query's own header and question
 * bytes. The query and reply builders hand their work to the core's dns functions, and the table's
 * map and miss setting share one mutex.
 */
#include "support/dns_table.h"

#include <cctype>
#include <stdexcept>

#include "dns.h"

namespace norvale::testing {
namespace {

constexpr size_t kHeader = 12;
constexpr uint8_t kRcodeFormErr = 1;
constexpr uint8_t kRcodeServFail = 2;
constexpr uint8_t kRcodeNxDomain = 3;

struct ParsedQuestion {
  std::string name;
  uint16_t qtype = 0;
  size_t end = 0;  // offset just past the question's class
};

uint16_t get16(std::span<const uint8_t> m, size_t at) {
  return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

// Accepts only messages whose question count (bytes 4 and 5) is 1 and whose name is uncompressed;
// the labels are lower-cased and joined with dots. wire counts the encoded name including its
// final zero byte, so "a.bc" reaches 1 + 2 + 3 = 6, and any name over 255 bytes is refused.
std::optional<ParsedQuestion> parse(std::span<const uint8_t> m) {
  if (m.size() < kHeader || get16(m, 4) != 1) return std::nullopt;
  ParsedQuestion q;
  size_t at = kHeader;
  size_t wire = 1;
  while (true) {
    if (at >= m.size()) return std::nullopt;
    const uint8_t len = m[at++];
    if (len == 0) break;
    if (len > 63 || at + len > m.size()) return std::nullopt;  // also rejects pointers
    wire += 1u + len;
    if (wire > 255) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      q.name.push_back(static_cast<char>(std::tolower(m[at + i])));
    }
    at += len;
  }
  // Needs both QTYPE and QCLASS; the class is skipped without a check.
  if (at + 4 > m.size()) return std::nullopt;
  q.qtype = get16(m, at);
  q.end = at + 4;
  return q;
}

// A reply the core's builders made for a query of ours; they refuse a name they cannot encode.
Bytes built(std::string_view name, std::optional<Bytes> reply) {
  if (!reply) throw std::invalid_argument("dns table: cannot encode the name " + std::string(name));
  return std::move(*reply);
}

// A reply made of the query's header fields and, when readable, its question.
Bytes error_reply(std::span<const uint8_t> query, const std::optional<ParsedQuestion>& q,
                  uint8_t rcode) {
  // One copy of header and question: appending the question to a 12-byte vector trips a false
  // GCC 12 -Warray-bounds report at -O3.
  Bytes out(query.begin(), query.begin() + (q ? q->end : kHeader));
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode and RD kept
  out[3] = static_cast<uint8_t>(0x80 | rcode);             // RA
  // All counts are zeroed, and the question count is set back to 1 only when the question was
  // copied; an unreadable query therefore gets a bare 12-byte header.
  for (size_t i = 4; i < kHeader; ++i) out[i] = 0;
  if (q) out[5] = 1;
  return out;
}

}  // namespace

std::optional<std::pair<std::string, uint16_t>> dns_question(std::span<const uint8_t> query) {
  auto q = parse(query);
  if (!q) return std::nullopt;
  return std::make_pair(std::move(q->name), q->qtype);
}

// Each label is written as a length byte followed by its bytes: "ab.c" gives 2 'a' 'b' 1 'c' 0. A
// final dot adds nothing, and "" gives just the zero byte.
Bytes wire_name(std::string_view dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes dns_query(uint16_t id, std::string_view name, uint16_t qtype) {
  return dns::build_query(id, name, qtype);
}

Bytes dns_reply_a(std::string_view name, const std::array<uint8_t, 4>& addr, uint32_t ttl) {
  return built(name, dns::build_a_response(dns::build_query(0, name, 1), ttl, addr));
}

Bytes dns_reply_aaaa(std::string_view name, const std::array<uint8_t, 16>& addr, uint32_t ttl) {
  return built(name, dns::build_aaaa_response(dns::build_query(0, name, 28), ttl, addr));
}

Bytes dns_with_id(Bytes message, uint16_t id) {
  dns::set_txid(message, id);
  return message;
}

// The key is normalized the way parse() produces names, lower-cased and without a trailing dot, so
// "Example.COM." matches a query for example.com. Adding the same key again replaces the earlier
// reply.
void DnsTable::add(std::string_view name, uint16_t qtype, Bytes reply) {
  std::string key;
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!key.empty() && key.back() == '.') key.pop_back();
  std::lock_guard lock(mu_);
  replies_[{std::move(key), qtype}] = std::move(reply);
}

void DnsTable::set_miss(MissAnswer miss) {
  std::lock_guard lock(mu_);
  miss_ = miss;
}

Bytes DnsTable::answer(std::span<const uint8_t> query) const {
  // Too short to hold a header, so no error reply can be copied from it.
  if (query.size() < kHeader) return {};
  const auto q = parse(query);
  if (!q) return error_reply(query, std::nullopt, kRcodeFormErr);
  const uint16_t id = get16(query, 0);
  std::lock_guard lock(mu_);
  if (auto it = replies_.find({q->name, q->qtype}); it != replies_.end()) {
    // The stored reply is copied and only its id changed, so one entry serves any number of
    // queries.
    return dns_with_id(it->second, id);
  }
  return error_reply(query, q, miss_ == MissAnswer::NxDomain ? kRcodeNxDomain : kRcodeServFail);
}

std::shared_ptr<DnsTable> table_with_a(std::string_view name, const std::array<uint8_t, 4>& addr,
                                       uint32_t ttl) {
  auto table = std::make_shared<DnsTable>();
  table->add(name, 1, dns_reply_a(name, addr, ttl));
  return table;
}

}  // namespace norvale::testing
