#include "dns.h"

#include <algorithm>
#include <limits>

namespace norvale::dns {
namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kRecordHeaderLen = 10;  // type, class, TTL, RDLENGTH
// Smallest possible record: a one-byte root owner plus the fixed header.
constexpr size_t kMinRecordLen = 1 + kRecordHeaderLen;
constexpr size_t kMaxPointers = 32;
constexpr size_t kMaxNameText = 256;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeOpt = 41;

uint16_t rd16(View m, size_t pos) { return static_cast<uint16_t>(m[pos] << 8 | m[pos + 1]); }

uint32_t rd32(View m, size_t pos) {
  return static_cast<uint32_t>(m[pos]) << 24 | static_cast<uint32_t>(m[pos + 1]) << 16 |
         static_cast<uint32_t>(m[pos + 2]) << 8 | static_cast<uint32_t>(m[pos + 3]);
}

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

uint16_t qdcount(View m) { return rd16(m, 4); }
uint16_t ancount(View m) { return rd16(m, 6); }
size_t record_count(View m) {
  return static_cast<size_t>(rd16(m, 6)) + rd16(m, 8) + rd16(m, 10);
}

// Steps over a name in place without following a compression pointer; returns the offset
// just past it. Every step moves forward, so the walk ends within the message.
std::optional<size_t> skip_name(View m, size_t pos) {
  while (true) {
    if (pos >= m.size()) return std::nullopt;
    const uint8_t len = m[pos];
    if (len == 0) return pos + 1;
    if (len >= 0xC0) {
      if (m.size() - pos < 2) return std::nullopt;
      return pos + 2;
    }
    if (len > 63) return std::nullopt;
    if (m.size() - pos - 1 < len) return std::nullopt;
    pos += 1 + static_cast<size_t>(len);
  }
}

std::optional<size_t> skip_question(View m, size_t pos) {
  auto end = skip_name(m, pos);
  if (!end || m.size() - *end < 4) return std::nullopt;
  return *end + 4;
}

// Offset just past the question section (QDCOUNT questions from offset 12).
std::optional<size_t> skip_questions(View m) {
  size_t pos = kHeaderLen;
  for (size_t i = 0, n = qdcount(m); i < n; ++i) {
    auto next = skip_question(m, pos);
    if (!next) return std::nullopt;
    pos = *next;
  }
  return pos;
}

struct Record {
  size_t fixed = 0;  // offset of the type field
  uint16_t type = 0;
  uint16_t rdlength = 0;
  size_t rdata = 0;
  size_t end = 0;
};

std::optional<Record> read_record(View m, size_t pos) {
  auto fixed = skip_name(m, pos);
  if (!fixed || m.size() - *fixed < kRecordHeaderLen) return std::nullopt;
  Record r;
  r.fixed = *fixed;
  r.type = rd16(m, r.fixed);
  r.rdlength = rd16(m, r.fixed + 8);
  r.rdata = r.fixed + kRecordHeaderLen;
  if (m.size() - r.rdata < r.rdlength) return std::nullopt;
  r.end = r.rdata + r.rdlength;
  return r;
}

// Calls visit(offset) with the offset of the TTL field of every non-OPT record, in order;
// false (after visiting a prefix) when the message cannot be walked.
template <typename Visit>
bool for_each_ttl(View m, Visit&& visit) {
  if (m.size() < kHeaderLen) return false;
  auto pos = skip_questions(m);
  if (!pos) return false;
  size_t at = *pos;
  for (size_t i = 0, count = record_count(m); i < count; ++i) {
    auto rec = read_record(m, at);
    if (!rec) return false;
    if (rec->type != kTypeOpt) visit(rec->fixed + 4);
    at = rec->end;
  }
  return true;
}

// Calls visit(record) for each answer record until it returns true. False when the question
// section cannot be walked; an answer record that cannot be walked ends the walk quietly.
template <typename Visit>
bool walk_answers(View m, Visit&& visit) {
  auto pos = skip_questions(m);
  if (!pos) return false;
  size_t at = *pos;
  for (size_t i = 0, n = ancount(m); i < n; ++i) {
    auto rec = read_record(m, at);
    if (!rec) return true;
    if (visit(*rec)) return true;
    at = rec->end;
  }
  return true;
}

// Appends one label's text; returns how many escape characters it added.
size_t append_name_text(std::string& text, View label) {
  size_t escapes = 0;
  for (uint8_t b : label) {
    if (b >= 'A' && b <= 'Z') {
      text.push_back(static_cast<char>(b - 'A' + 'a'));
    } else if (b >= 0x80) {
      // Latin-1 byte as its two-byte UTF-8 form.
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    } else if (b == '.' || b == '\\') {
      // Escaped, so that the one label "a.b" and the labels "a" and "b" never share a text.
      text.push_back('\\');
      text.push_back(static_cast<char>(b));
      ++escapes;
    } else {
      text.push_back(static_cast<char>(b));
    }
  }
  return escapes;
}

// Decodes the name at pos, following compression pointers, into lower-case dotted text.
std::optional<std::string> decode_name(View m, size_t pos) {
  std::string text;
  size_t escapes = 0;  // the length limit counts the name's own bytes, not its escapes
  size_t pointers = 0;
  bool first = true;
  while (true) {
    if (pos >= m.size()) return std::nullopt;
    const uint8_t len = m[pos];
    if (len == 0) return text;
    if (len >= 0xC0) {
      if (m.size() - pos < 2) return std::nullopt;
      if (++pointers > kMaxPointers) return std::nullopt;
      const size_t target = static_cast<size_t>(len & 0x3F) << 8 | m[pos + 1];
      if (target >= m.size()) return std::nullopt;
      pos = target;
      continue;
    }
    if (len > 63) return std::nullopt;
    if (m.size() - pos - 1 < len) return std::nullopt;
    if (!first) text.push_back('.');
    first = false;
    escapes += append_name_text(text, m.subspan(pos + 1, len));
    if (text.size() - escapes >= kMaxNameText) return std::nullopt;
    pos += 1 + static_cast<size_t>(len);
  }
}

// Calls piece(label) for each non-empty label of a dotted text, in order. A dot separates
// labels unless escaped ("\."); "\\" stands for a backslash; any other backslash is itself.
// Stops early and returns false when piece returns false.
template <typename Piece>
bool for_each_label(std::string_view name, Piece&& piece) {
  std::string label;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (!label.empty() && !piece(std::string_view(label))) return false;
      label.clear();
      continue;
    }
    if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == '.' || name[i + 1] == '\\')) ++i;
    label.push_back(name[i]);
  }
  return true;
}

// Wire form of a dotted name: empty pieces are skipped, no compression, no case change.
// Callers guarantee the name is encodable.
void encode_name(Bytes& out, std::string_view name) {
  for_each_label(name, [&](std::string_view label) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    return true;
  });
  out.push_back(0);
}

void put_header(Bytes& out, uint16_t id, uint8_t flags_hi, uint8_t flags_lo, uint16_t qd,
                uint16_t an) {
  put16(out, id);
  out.push_back(flags_hi);
  out.push_back(flags_lo);
  put16(out, qd);
  put16(out, an);
  put16(out, 0);
  put16(out, 0);
}

// Header and re-encoded question shared by the synthesised replies; nothing when the query
// has no readable question or its name cannot be written back safely.
std::optional<Bytes> reply_head(View query, uint8_t flags_hi, uint8_t flags_lo, uint16_t an,
                                size_t extra) {
  auto q = parse_question(query);
  if (!q || !name_encodable(q->name)) return std::nullopt;
  Bytes out;
  out.reserve(kHeaderLen + q->name.size() + 2 + 4 + extra);
  put_header(out, q->txid, flags_hi, flags_lo, 1, an);
  encode_name(out, q->name);
  put16(out, q->qtype);
  put16(out, 1);
  return out;
}

std::optional<Bytes> build_address_response(View query, uint32_t ttl, uint16_t type, View addr) {
  auto out = reply_head(query, 0x81, 0x80, 1, 12 + addr.size());
  if (!out) return std::nullopt;
  out->push_back(0xC0);
  out->push_back(0x0C);
  put16(*out, type);
  put16(*out, 1);
  put32(*out, ttl);
  put16(*out, static_cast<uint16_t>(addr.size()));
  out->insert(out->end(), addr.begin(), addr.end());
  return out;
}

}  // namespace

bool name_encodable(std::string_view name) {
  size_t wire = 1;  // the final 0 byte
  return for_each_label(name, [&](std::string_view label) {
    wire += 1 + label.size();
    return label.size() <= 63 && wire <= 255;
  });
}

Bytes build_query(uint16_t id, std::string_view name, uint16_t qtype) {
  Bytes out;
  out.reserve(kHeaderLen + name.size() + 2 + 4);
  put_header(out, id, 0x01, 0x00, 1, 0);
  encode_name(out, name);
  put16(out, qtype);
  put16(out, 1);
  return out;
}

std::optional<Question> parse_question(View message) {
  if (message.size() <= kHeaderLen || qdcount(message) == 0) return std::nullopt;
  auto name = decode_name(message, kHeaderLen);
  if (!name) return std::nullopt;
  auto end = skip_name(message, kHeaderLen);
  if (!end || message.size() - *end < 4) return std::nullopt;
  Question q;
  q.txid = rd16(message, 0);
  q.name = std::move(*name);
  q.qtype = rd16(message, *end);
  q.qclass = rd16(message, *end + 2);
  return q;
}

Bytes synth_servfail(View query) { return synth_error(query, 2); }

Bytes synth_error(View query, uint8_t rcode) {
  const auto flags_lo = static_cast<uint8_t>(0x80 | (rcode & 0x0F));  // RA and the RCODE
  if (query.size() < kHeaderLen) return Bytes{0x00, 0x00, 0x80, flags_lo, 0, 0, 0, 0, 0, 0, 0, 0};
  // One question is copied whatever QDCOUNT claims, so every query can be answered.
  auto qend = skip_question(query, kHeaderLen);
  Bytes out;
  out.reserve(qend ? *qend : kHeaderLen);
  put_header(out, rd16(query, 0), static_cast<uint8_t>((query[2] & 0x79) | 0x80), flags_lo, qend ? 1 : 0, 0);
  if (qend) out.insert(out.end(), query.begin() + kHeaderLen, query.begin() + *qend);
  return out;
}

Bytes truncated_reply(View reply) {
  uint8_t head[kHeaderLen] = {};
  std::copy_n(reply.begin(), std::min(reply.size(), kHeaderLen), head);
  auto qend = reply.size() >= kHeaderLen && qdcount(reply) > 0 ? skip_question(reply, kHeaderLen) : std::nullopt;
  Bytes out;
  out.reserve(qend ? *qend : kHeaderLen);
  put_header(out, static_cast<uint16_t>(head[0] << 8 | head[1]), static_cast<uint8_t>(head[2] | 0x02), head[3],
             qend ? 1 : 0, 0);  // TC set
  if (qend) out.insert(out.end(), reply.begin() + kHeaderLen, reply.begin() + *qend);
  return out;
}

std::optional<Bytes> strip_to_answer(View reply) {
  if (reply.size() < kHeaderLen) return std::nullopt;
  auto pos = skip_questions(reply);
  if (!pos) return std::nullopt;
  size_t at = *pos;
  for (size_t i = 0, n = ancount(reply); i < n; ++i) {
    auto rec = read_record(reply, at);
    if (!rec) return std::nullopt;
    if (rec->type != kTypeA && rec->type != kTypeCname && rec->type != kTypeAaaa) {
      return std::nullopt;
    }
    at = rec->end;
  }
  Bytes out(reply.begin(), reply.begin() + at);
  out[2] &= static_cast<uint8_t>(~0x04);
  out[3] &= static_cast<uint8_t>(~0x20);
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  return out;
}

bool rewrite_ttls(std::span<uint8_t> reply, uint32_t ttl) {
  // Walked twice rather than collected: a cache hit rewrites every answer it serves. The
  // first walk checks the whole message, so a failure changes nothing; writing TTLs moves no
  // record, so the second walk visits the same offsets.
  if (!for_each_ttl(reply, [](size_t) {})) return false;
  for_each_ttl(reply, [&](size_t off) {
    reply[off] = static_cast<uint8_t>(ttl >> 24);
    reply[off + 1] = static_cast<uint8_t>(ttl >> 16);
    reply[off + 2] = static_cast<uint8_t>(ttl >> 8);
    reply[off + 3] = static_cast<uint8_t>(ttl);
  });
  return true;
}

std::optional<uint32_t> min_ttl(View reply) {
  std::optional<uint32_t> best;
  const bool walked = for_each_ttl(reply, [&](size_t off) {
    best = std::min(best.value_or(std::numeric_limits<uint32_t>::max()), rd32(reply, off));
  });
  return walked ? best : std::nullopt;
}

std::optional<uint32_t> min_effective_ttl(View reply) {
  std::optional<uint32_t> best;
  const bool walked = for_each_ttl(reply, [&](size_t off) {
    const uint32_t ttl = rd32(reply, off);
    best = std::min(best.value_or(std::numeric_limits<uint32_t>::max()), (ttl & 0x8000'0000u) != 0 ? 0 : ttl);
  });
  return walked ? best : std::nullopt;
}

void set_txid(std::span<uint8_t> message, uint16_t id) {
  if (message.size() < 2) return;
  message[0] = static_cast<uint8_t>(id >> 8);
  message[1] = static_cast<uint8_t>(id);
}

bool dnssec_ok(View message) {
  if (message.size() < kHeaderLen) return false;
  auto pos = skip_questions(message);
  if (!pos) return false;
  const size_t limit = std::min(record_count(message), message.size() / kMinRecordLen);
  size_t at = *pos;
  for (size_t i = 0; i < limit; ++i) {
    auto rec = read_record(message, at);
    if (!rec) return false;
    if (rec->type == kTypeOpt) return (message[rec->fixed + 6] & 0x80) != 0;
    at = rec->end;
  }
  return false;
}

bool response_matches_query(View reply, View query) {
  return response_matches_query_with(reply, query, false);
}

bool response_matches_query_with(View reply, View query, bool id_only) {
  if (reply.size() < kHeaderLen || query.size() < kHeaderLen) return false;
  if ((reply[2] & 0x80) == 0) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if (id_only) return true;
  // The reply's one question must be the query's: bytes that a QDCOUNT of 0 leaves out, or a
  // second question, would make the client read the reply otherwise than it was matched.
  if (qdcount(query) == 0 || qdcount(reply) != 1) return false;
  auto name_end = skip_name(query, kHeaderLen);
  if (!name_end) return false;
  const size_t end = *name_end + 4;
  if (end > query.size() || end > reply.size()) return false;
  return std::equal(query.begin() + kHeaderLen, query.begin() + end, reply.begin() + kHeaderLen);
}

std::optional<std::array<uint8_t, 4>> first_a_record(View reply) {
  if (reply.size() < kHeaderLen) return std::nullopt;
  std::optional<std::array<uint8_t, 4>> found;
  walk_answers(reply, [&](const Record& r) {
    if (r.type != kTypeA || r.rdlength != 4) return false;
    found.emplace();
    std::copy_n(reply.begin() + r.rdata, 4, found->begin());
    return true;
  });
  return found;
}

std::optional<std::array<uint8_t, 16>> first_aaaa_record(View reply) {
  if (reply.size() < kHeaderLen) return std::nullopt;
  std::optional<std::array<uint8_t, 16>> found;
  walk_answers(reply, [&](const Record& r) {
    if (r.type != kTypeAaaa || r.rdlength != 16) return false;
    found.emplace();
    std::copy_n(reply.begin() + r.rdata, 16, found->begin());
    return true;
  });
  return found;
}

std::vector<netaddr::IpAddr> answer_addresses(View reply) {
  std::vector<netaddr::IpAddr> out;
  if (reply.size() < kHeaderLen) return out;
  walk_answers(reply, [&](const Record& r) {
    if (r.type == kTypeA && r.rdlength == 4) {
      netaddr::IpAddr ip{false, {}};
      std::copy_n(reply.begin() + r.rdata, 4, ip.bytes.begin());
      out.push_back(ip);
    } else if (r.type == kTypeAaaa && r.rdlength == 16) {
      netaddr::IpAddr ip{true, {}};
      std::copy_n(reply.begin() + r.rdata, 16, ip.bytes.begin());
      out.push_back(ip);
    }
    return false;
  });
  return out;
}

bool is_negative_for_address(View reply) {
  if (reply.size() <= 3) return false;
  const uint8_t rcode = reply[3] & 0x0F;
  if (rcode != 0) return rcode == 3;
  return answer_addresses(reply).empty();
}

std::optional<Bytes> build_a_response(View query, uint32_t ttl, const std::array<uint8_t, 4>& addr) {
  return build_address_response(query, ttl, kTypeA, addr);
}

std::optional<Bytes> build_aaaa_response(View query, uint32_t ttl,
                                         const std::array<uint8_t, 16>& addr) {
  return build_address_response(query, ttl, kTypeAaaa, addr);
}

std::optional<Bytes> build_negative_response(View query, uint8_t rcode,
                                             std::optional<std::string_view> target) {
  if (target && !name_encodable(*target)) return std::nullopt;
  const size_t target_len = target ? target->size() + 2 : 0;
  auto out = reply_head(query, 0x81, static_cast<uint8_t>(0x80 | (rcode & 0x0F)), target ? 1 : 0,
                        target ? 12 + target_len : 0);
  if (!out || !target) return out;
  out->push_back(0xC0);
  out->push_back(0x0C);
  put16(*out, kTypeCname);
  put16(*out, 1);
  put32(*out, 60);
  Bytes rdata;
  encode_name(rdata, *target);
  put16(*out, static_cast<uint16_t>(rdata.size()));
  out->insert(out->end(), rdata.begin(), rdata.end());
  return out;
}

}  // namespace norvale::dns
