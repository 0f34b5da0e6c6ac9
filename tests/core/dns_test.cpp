/*
 * Tests the DNS wire codec on messages put together byte by byte by local helpers. The tests read
 * the question, with its name decoding, pointer hop limit and length limits. They build queries,
 * address replies and negative replies. They walk every section to read or rewrite TTLs and to
 * find the DNSSEC OK bit. They trim replies, match replies to queries, pull answer addresses and
 * spot negative replies. The last test feeds every prefix of one rich reply to each reader: none
 * may read past the buffer, and each fails exactly where its walk runs out of bytes.
 */
#include "dns.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/dns_table.h"

namespace norvale::dns {
namespace {

// Small hand-written message builders: the tests must not lean on the codec to make input.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two bytes, big-endian, the byte order of every DNS integer field.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// High half first, so 0x01020304 becomes 01 02 03 04.
Bytes u32(uint32_t v) { return cat({u16(static_cast<uint16_t>(v >> 16)), u16(static_cast<uint16_t>(v))}); }

// The 12-byte header: id, flags, then the question, answer, authority and additional counts.
Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0, uint16_t ns = 0,
             uint16_t ar = 0) {
  return cat({u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}

using testing::wire_name;  // labels as written, no case change; "" is the root

// A compression pointer has its top two bits set and then a 14-bit offset, so ptr(12) is C0 0C,
// the question name just after the header.
Bytes ptr(uint16_t offset) { return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)}; }

Bytes question(const Bytes& owner, uint16_t type, uint16_t cls = 1) {
  return cat({owner, u16(type), u16(cls)});
}

// Owner, type, class, a 32-bit TTL, then RDLENGTH taken from the rdata size, then the rdata.
Bytes rr(const Bytes& owner, uint16_t type, uint32_t ttl, const Bytes& rdata, uint16_t cls = 1) {
  return cat({owner, u16(type), u16(cls), u32(ttl), u16(static_cast<uint16_t>(rdata.size())), rdata});
}

// OPT record: root owner, class = UDP size, TTL = extended RCODE, version, flags (DO = 0x8000).
Bytes opt(bool do_bit) { return rr({0}, 41, do_bit ? 0x00008000u : 0u, {}, 1232); }

// Flags 0x0100 set only RD; one question of the given type, class IN.
Bytes a_query(uint16_t id, const std::string& name, uint16_t type = 1) {
  return cat({header(id, 0x0100, 1), question(wire_name(name), type)});
}

const Bytes kAddr4 = {192, 0, 2, 7};
const Bytes kAddr6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// A reply walking every section: CNAME, A, AAAA answers; an NS authority; an OPT additional.
Bytes rich_reply() {
  // The question name runs 17 bytes from offset 12, so its "example.com" part starts at 16. The
  // CNAME record starts at 33: a 2-byte owner pointer and 10 fixed bytes put its target at 45. The
  // A and AAAA records are therefore owned by the CNAME target.
  return cat({header(0xBEEF, 0x8580, 1, 3, 1, 1), question(wire_name("www.example.com"), 1),
              rr(ptr(12), 5, 300, wire_name("cdn.example.net")), rr(ptr(45), 1, 60, kAddr4),
              rr(ptr(45), 28, 120, kAddr6), rr(ptr(16), 2, 900, wire_name("ns.example.com")),
              opt(true)});
}

netaddr::IpAddr v4(const Bytes& b) {
  netaddr::IpAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

netaddr::IpAddr v6(const Bytes& b) {
  netaddr::IpAddr ip;
  ip.v6 = true;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  return ip;
}

TEST(DnsSynthServfail, Table) {
  const Bytes q = question(wire_name("example.com"), 1);
  struct Case {
    const char* what;
    Bytes query;
    Bytes want;
  };
  // The reply copies the id, keeps opcode and RD, sets QR and RA, clears AA and TC, and sets RCODE
  // 2. For example 0x2D00 becomes 0xA982. The first question is echoed with QDCOUNT 1 whenever it
  // can be walked, whatever QDCOUNT said, and otherwise left out. An OPT record is never echoed.
  // Under 12 bytes there is no id to copy, so the id is zero and RD is clear.
  const Case cases[] = {
      {"short query", Bytes(11, 0xAB), {0, 0, 0x80, 0x82, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"plain query, OPT not echoed", cat({header(0x1234, 0x0100, 1, 0, 0, 1), q, opt(true)}),
       cat({header(0x1234, 0x8182, 1), q})},
      {"opcode and RD kept, AA cleared", cat({header(7, 0x2D00, 1), q}), cat({header(7, 0xA982, 1), q})},
      {"TC cleared", cat({header(7, 0x0300, 1), q}), cat({header(7, 0x8182, 1), q})},
      {"QDCOUNT ignored", cat({header(7, 0x0100, 0), q}), cat({header(7, 0x8182, 1), q})},
      {"question cut short", cat({header(7, 0x0100, 1), Bytes(q.begin(), q.end() - 1)}),
       header(7, 0x8182, 0)},
      {"header only", header(7, 0x0100, 1), header(7, 0x8182, 0)},
      {"pointer copied as is", cat({header(7, 0x0100, 1), question(ptr(12), 1)}),
       cat({header(7, 0x8182, 1), question(ptr(12), 1)})},
      {"bad label byte", cat({header(7, 0x0100, 1), Bytes{0x40}, Bytes(70, 'a')}), header(7, 0x8182, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(synth_servfail(c.query), c.want) << c.what;
}

TEST(DnsParseQuestion, Table) {
  // Pointers chained n times: the question at 12 points at a chain laid out after it, whose
  // last link points at the name "a.b".
  auto chained = [](int n) {
    // The question's name points to offset 18, just past its own type and class. Each further link
    // points at the two bytes after itself, so n links end at the wire name "a.b".
    Bytes m = cat({header(9, 0x0100, 1), ptr(18), u16(1), u16(1)});
    for (int i = 1; i < n; ++i) m = cat({m, ptr(static_cast<uint16_t>(m.size() + 2))});
    return cat({m, wire_name("a.b")});
  };
  const std::string l63(63, 'x');
  Bytes cut_query = a_query(1, "a.b");
  cut_query.pop_back();
  struct Case {
    const char* what;
    Bytes msg;
    std::optional<std::string> name;
  };
  // Names are lower-cased. A byte of 0x80 or above becomes two bytes of UTF-8 text, 0xE9 giving C3
  // A9. A dot or backslash inside a label is escaped. Up to 32 pointer hops are followed, and
  // loops and out-of-range targets fail. Length bytes 0x40 and 0x80 are neither a label length nor
  // a pointer.
  const Case cases[] = {
      {"lower-cased", a_query(1, "Mail.Example.ORG"), "mail.example.org"},
      {"root", a_query(1, ""), ""},
      {"high bytes as two-byte text", cat({header(1, 0, 1), question({2, 0xE9, 'Z', 0}, 1)}),
       std::string("\xC3\xA9z")},
      {"other bytes kept", cat({header(1, 0, 1), question({2, 'a', 0x01, 0}, 1)}), std::string("a\x01")},
      // A dot or backslash inside a label is escaped: the one label "late1400.test" must not
      // read as the two labels of late1400.test.
      {"dot inside a label", cat({header(1, 0, 1), question(cat({Bytes{13}, Bytes{'l', 'a', 't', 'e', '1', '4', '0', '0',
                                                                                '.', 't', 'e', 's', 't'},
                                                                  Bytes{0}}),
                                                              1)}),
       std::string("late1400\\.test")},
      {"backslash inside a label", cat({header(1, 0, 1), question({3, 'a', '\\', 'B', 1, 'c', 0}, 1)}),
       std::string("a\\\\b.c")},
      {"63 dots still fit the text limit",
       cat({header(1, 0, 1), Bytes{63}, Bytes(63, '.'), Bytes{63}, Bytes(63, '.'), Bytes{63}, Bytes(63, '.'),
            Bytes{61}, Bytes(61, '.'), Bytes{0, 0, 1, 0, 1}}),
       [] {
         std::string dots;
         for (int i = 0; i < 63; ++i) dots += "\\.";
         std::string last;
         for (int i = 0; i < 61; ++i) last += "\\.";
         return dots + "." + dots + "." + dots + "." + last;
       }()},
      {"32 chained pointers", chained(32), "a.b"},
      {"33 chained pointers", chained(33), std::nullopt},
      {"pointer loop", cat({header(1, 0, 1), question(ptr(12), 1)}), std::nullopt},
      {"pointer outside", cat({header(1, 0, 1), question(ptr(200), 1)}), std::nullopt},
      {"label byte 0x40", cat({header(1, 0, 1), Bytes{0x40}, Bytes(64, 'a'), Bytes{0, 0, 1, 0, 1}}),
       std::nullopt},
      {"label byte 0x80", cat({header(1, 0, 1), Bytes{0x80, 0, 0, 1, 0, 1}}), std::nullopt},
      {"label past end", cat({header(1, 0, 1), Bytes{5, 'a', 'b'}}), std::nullopt},
      {"no final zero", cat({header(1, 0, 1), Bytes{1, 'a'}}), std::nullopt},
      {"type and class cut", cut_query, std::nullopt},
      {"QDCOUNT 0", cat({header(1, 0, 0), question(wire_name("a"), 1)}), std::nullopt},
      {"header only", header(1, 0, 1), std::nullopt},
      {"255 text bytes", a_query(1, l63 + "." + l63 + "." + l63 + "." + l63), l63 + "." + l63 + "." + l63 + "." + l63},
      {"256 text bytes", a_query(1, l63 + "." + l63 + "." + l63 + "." + std::string(62, 'x') + ".y"),
       std::nullopt},
      {"high bytes fill the text", cat({header(1, 0, 1), Bytes{63}, Bytes(63, 0xFF), Bytes{63},
                                        Bytes(63, 0xFF), Bytes{2, 'a', 'b', 0, 0, 1, 0, 1}}),
       std::nullopt},
  };
  // The 255-byte text limit counts text before escaping, with a high byte counting as its two
  // UTF-8 bytes. 63 + 63 + 63 + 61 dots plus three separators make 253 and pass. Two labels of 63
  // high bytes give 252 text bytes, plus "ab" and two dots, which makes 256 and fails.
  for (const Case& c : cases) {
    auto q = parse_question(c.msg);
    ASSERT_EQ(q.has_value(), c.name.has_value()) << c.what;
    if (q) {
      EXPECT_EQ(q->name, *c.name) << c.what;
    }
  }
}

TEST(DnsParseQuestion, ReadsIdTypeAndClassAfterTheInPlaceName) {
  // The name is a pointer, so type and class sit right after its two bytes.
  Bytes m = cat({header(0xA1B2, 0x0100, 1), ptr(18), u16(28), u16(3), wire_name("Host.Lan")});
  // Type 28 and class 3 are read as they are; only the name is lower-cased.
  EXPECT_EQ(parse_question(m), (Question{0xA1B2, "host.lan", 28, 3}));
}

TEST(DnsBuildQuery, EncodesHeaderAndSkipsEmptyPieces) {
  // Empty labels from doubled or trailing dots are skipped, so "a..b." encodes as the two labels a
  // and b. The header sets RD with one question, and the class is 1.
  EXPECT_EQ(build_query(0x0102, "a..b.", 28),
            cat({header(0x0102, 0x0100, 1), Bytes{1, 'a', 1, 'b', 0}, u16(28), u16(1)}));
  // A lone dot is the root, a single zero byte.
  EXPECT_EQ(build_query(5, ".", 2), cat({header(5, 0x0100, 1), Bytes{0}, u16(2), u16(1)}));
  // Case is kept; the round trip lower-cases.
  auto q = parse_question(build_query(9, "Mixed.Case", 1));
  EXPECT_EQ(q, (Question{9, "mixed.case", 1, 1}));
}

TEST(DnsNameEncodable, Table) {
  const std::string l63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // Wire bytes are counted as each label plus its length byte plus the root byte, at most 255 in
  // all, with each label at most 63. An escaped dot is one byte, so 31 + 1 + 31 makes a 63-byte
  // label.
  const Case cases[] = {
      {"", true},
      {"..", true},
      {"a..b.", true},
      {l63 + ".com", true},
      {l63 + "a.com", false},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a'), true},   // 255 wire bytes
      {l63 + "." + l63 + "." + l63 + "." + std::string(62, 'a'), false},  // 256
      {std::string(300, 'a'), false},
      {"a\\.b", true},                                     // one label of three bytes
      {std::string(31, 'a') + "\\." + std::string(31, 'a'), true},  // 63 bytes in one label
      {std::string(32, 'a') + "\\." + std::string(31, 'a'), false},  // 64
  };
  for (const Case& c : cases) EXPECT_EQ(name_encodable(c.name), c.ok) << c.name.size();
}

TEST(DnsTtls, RewriteLeavesOptAndMinIgnoresIt) {
  Bytes m = rich_reply();
  // The OPT TTL field holds flags and is ignored, so the A record's 60 beats 300, 120 and 900.
  EXPECT_EQ(min_ttl(m), 60u);
  const Bytes before = m;
  ASSERT_TRUE(rewrite_ttls(m, 0x01020304));
  EXPECT_EQ(min_ttl(m), 0x01020304u);
  // Only TTL bytes changed, and the OPT record (the last 11 bytes) is untouched.
  ASSERT_EQ(m.size(), before.size());
  EXPECT_TRUE(std::equal(m.end() - 11, m.end(), before.end() - 11));
  size_t changed = 0;
  for (size_t i = 0; i < m.size(); ++i) changed += m[i] != before[i];
  // Four TTL-bearing records of four bytes each bound how many bytes may differ.
  EXPECT_LE(changed, 4u * 4);
  // The DO flag in the OPT TTL survives the rewrite.
  EXPECT_EQ(dnssec_ok(m), true);
}

TEST(DnsTtls, Table) {
  const Bytes q = question(wire_name("a.b"), 1);
  struct Case {
    const char* what;
    Bytes msg;
    bool walkable;
    std::optional<uint32_t> min;
  };
  // With no TTL-bearing record the walk succeeds but there is no minimum. TTLs compare as
  // unsigned, so 0x80000000 is the smaller. An answer count above the records present makes the
  // walk fail. A failed rewrite must leave the buffer unchanged.
  const Case cases[] = {
      {"OPT only", cat({header(1, 0x8180, 1, 0, 0, 1), q, opt(false)}), true, std::nullopt},
      {"no records", cat({header(1, 0x8180, 1), q}), true, std::nullopt},
      {"TTL as unsigned", cat({header(1, 0x8180, 1, 2), q, rr(ptr(12), 1, 0x80000000u, kAddr4),
                               rr(ptr(12), 1, 0xFFFFFFFFu, kAddr4)}),
       true, 0x80000000u},
      {"authority SOA counts", cat({header(1, 0x8183, 1, 0, 1), q, rr(ptr(14), 6, 30, Bytes(22, 0))}), true,
       30u},
      {"short", Bytes(11, 0), false, std::nullopt},
      {"one A", cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 1, 5, kAddr4)}), true, 5u},
      {"count larger than records", cat({header(1, 0x8180, 1, 2), q, rr(ptr(12), 1, 5, kAddr4)}), false,
       std::nullopt},
      {"bad owner label", cat({header(1, 0x8180, 1, 1), q, Bytes{0x41}, Bytes(20, 0)}), false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(min_ttl(c.msg), c.min) << c.what;
    Bytes copy = c.msg;
    EXPECT_EQ(rewrite_ttls(copy, 7), c.walkable) << c.what;
    if (!c.walkable) {
      EXPECT_EQ(copy, c.msg) << c.what;
    }
  }
  // RDATA running one byte past the end makes the whole reply unwalkable.
  Bytes cut = cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 1, 5, kAddr4)});
  // Drops the last byte of the A record's rdata.
  cut.pop_back();
  EXPECT_EQ(min_ttl(cut), std::nullopt);
  EXPECT_FALSE(rewrite_ttls(cut, 7));
}

TEST(DnsSetTxid, WritesBigEndianWhenRoomExists) {
  Bytes m = a_query(1, "a");
  set_txid(m, 0xCAFE);
  EXPECT_EQ(m[0], 0xCA);
  EXPECT_EQ(m[1], 0xFE);
  Bytes one = {0x55};
  // Fewer than two bytes hold no id field, so the message is left as it is.
  set_txid(one, 0xCAFE);
  EXPECT_EQ(one, Bytes{0x55});
}

TEST(DnsTruncatedReply, KeepsTheHeaderWithTcAndTheFirstQuestion) {
  const Bytes q = question(wire_name("a.b"), 16);
  const Bytes rich = cat({header(0x1234, 0x8580, 2, 1, 0, 1), q, question(wire_name("c"), 1), rr(ptr(12), 16, 5, {1, 'x'}),
                          opt(true)});
  // The second question, the answer and the OPT are dropped. The counts become one question and
  // nothing else, and TC is set: 0x8580 becomes 0x8780, with AA and RD kept.
  EXPECT_EQ(truncated_reply(rich), cat({header(0x1234, 0x8780, 1), q}));
  // A question that cannot be walked leaves the header alone.
  EXPECT_EQ(truncated_reply(cat({header(0x1234, 0x8183, 1), Bytes{5, 'a'}})), header(0x1234, 0x8383, 0));
  EXPECT_EQ(truncated_reply(cat({header(0x1234, 0x8180, 0, 1), q})), header(0x1234, 0x8380, 0));
}

TEST(DnsStripToAnswer, Table) {
  const Bytes q = question(wire_name("a.b"), 1);
  const Bytes a = rr(ptr(12), 1, 60, kAddr4);
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<Bytes> want;
  };
  // The header, question and answers are kept. Authority and additional records are dropped along
  // with their counts, and AA and AD are cleared, as in 0x85A0 becoming 0x8180. An MX answer or
  // any cut section makes the result nothing.
  const Case cases[] = {
      {"A with OPT", cat({header(1, 0x8180, 1, 1, 0, 1), q, a, opt(true)}), cat({header(1, 0x8180, 1, 1), q, a})},
      {"AA, AD cleared, authority cut", cat({header(1, 0x85A0, 1, 1, 1, 0), q, a, rr(ptr(14), 2, 5, ptr(14))}),
       cat({header(1, 0x8180, 1, 1), q, a})},
      {"CNAME and AAAA kept", cat({header(1, 0x8180, 1, 2), q, rr(ptr(12), 5, 9, ptr(14)), rr(ptr(14), 28, 9, kAddr6)}),
       cat({header(1, 0x8180, 1, 2), q, rr(ptr(12), 5, 9, ptr(14)), rr(ptr(14), 28, 9, kAddr6)})},
      {"no answers", cat({header(1, 0x8183, 1, 0, 1), q, rr(ptr(14), 6, 5, Bytes(22, 0))}), cat({header(1, 0x8183, 1), q})},
      {"MX answer", cat({header(1, 0x8180, 1, 2), q, a, rr(ptr(12), 15, 60, cat({u16(10), ptr(12)}))}), std::nullopt},
      {"answer cut", cat({header(1, 0x8180, 1, 2), q, a}), std::nullopt},
      {"question cut", cat({header(1, 0x8180, 2, 0), q}), std::nullopt},
      {"short", Bytes(11, 0), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_to_answer(c.reply), c.want) << c.what;
}

TEST(DnsDnssecOk, Table) {
  const Bytes q = question(wire_name("a.b"), 1);
  struct Case {
    const char* what;
    Bytes msg;
    bool want;
  };
  // An OPT met in any section counts. Counts far above the records present still give true once
  // the OPT has been reached. A record cut before the OPT gives false.
  const Case cases[] = {
      {"query with DO", cat({header(1, 0x0100, 1, 0, 0, 1), q, opt(true)}), true},
      {"query without DO", cat({header(1, 0x0100, 1, 0, 0, 1), q, opt(false)}), false},
      {"no OPT", a_query(1, "a.b"), false},
      {"OPT after an answer", cat({header(1, 0x8180, 1, 1, 0, 1), q, rr(ptr(12), 1, 1, kAddr4), opt(true)}), true},
      {"record before OPT cut", cat({header(1, 0x8180, 1, 1, 0, 1), q, Bytes{0xC0}}), false},
      {"huge count, one OPT", cat({header(1, 0x0100, 1, 0xFFFF, 0xFFFF, 0xFFFF), q, opt(true)}), true},
      {"question unwalkable", cat({header(1, 0x0100, 1, 0, 0, 1), Bytes{0x50}, opt(true)}), false},
      {"short", Bytes(11, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dnssec_ok(c.msg), c.want) << c.what;
}

TEST(DnsResponseMatches, Table) {
  const Bytes query = a_query(0x4242, "Example.com");
  struct Case {
    const char* what;
    Bytes reply;
    Bytes query;
    bool want;
    bool want_id_only;
  };
  // The question is compared byte for byte, case included, along with type, id and QR. With the
  // id-only flag, just the id, QR and a full header decide, so every question mismatch still
  // passes.
  const Case cases[] = {
      {"same question", cat({header(0x4242, 0x8180, 1, 1), question(wire_name("Example.com"), 1),
                             rr(ptr(12), 1, 5, kAddr4)}),
       query, true, true},
      {"case differs", cat({header(0x4242, 0x8180, 1), question(wire_name("example.com"), 1)}), query, false, true},
      {"type differs", cat({header(0x4242, 0x8180, 1), question(wire_name("Example.com"), 28)}), query, false, true},
      {"id differs", cat({header(0x4243, 0x8180, 1), question(wire_name("Example.com"), 1)}), query, false, false},
      {"QR clear", query, query, false, false},
      {"reply too short for question", header(0x4242, 0x8180, 0), query, false, true},
      {"query without question", cat({header(0x4242, 0x8180, 1), question(wire_name("Example.com"), 1)}),
       header(0x4242, 0x0100, 0), false, true},
      {"query unwalkable", header(0x4242, 0x8180, 1), cat({header(0x4242, 0x0100, 1), Bytes{0x7F}}), false, true},
      {"short reply", Bytes{0x42, 0x42, 0x80}, query, false, false},
      // The question bytes must be the reply's one question, not bytes a count leaves out.
      {"question bytes under QDCOUNT 0", cat({header(0x4242, 0x8180, 0, 1), question(wire_name("Example.com"), 1),
                                               rr(ptr(12), 1, 5, kAddr4)}),
       query, false, true},
      {"two questions", cat({header(0x4242, 0x8180, 2), question(wire_name("Example.com"), 1),
                             question(wire_name("Example.com"), 28)}),
       query, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(response_matches_query(c.reply, c.query), c.want) << c.what;
    EXPECT_EQ(response_matches_query_with(c.reply, c.query, false), c.want) << c.what;
    EXPECT_EQ(response_matches_query_with(c.reply, c.query, true), c.want_id_only) << c.what;
  }
}

TEST(DnsAddresses, PicksAnswerAddressesInOrder) {
  const Bytes m = rich_reply();
  // The first A comes after the CNAME, and answer_addresses keeps the reply's answer order.
  EXPECT_EQ(first_a_record(m), (std::array<uint8_t, 4>{192, 0, 2, 7}));
  auto six = first_aaaa_record(m);
  ASSERT_TRUE(six);
  EXPECT_TRUE(std::equal(six->begin(), six->end(), kAddr6.begin()));
  EXPECT_EQ(answer_addresses(m), (std::vector<netaddr::IpAddr>{v4(kAddr4), v6(kAddr6)}));
}

TEST(DnsAddresses, Table) {
  const Bytes q = question(wire_name("a.b"), 1);
  const Bytes a2 = {10, 0, 0, 2};
  struct Case {
    const char* what;
    Bytes reply;
    std::vector<netaddr::IpAddr> addrs;
    bool has_a;
  };
  // Only answer records are read. An A or AAAA whose RDLENGTH is not 4 or 16 is skipped, and class
  // is not checked. A walk that breaks partway keeps the addresses found before the break.
  const Case cases[] = {
      {"wrong lengths skipped", cat({header(1, 0x8180, 1, 3), q, rr(ptr(12), 1, 5, {1, 2, 3}),
                                     rr(ptr(12), 28, 5, kAddr4), rr(ptr(12), 1, 5, a2)}),
       {v4(a2)}, true},
      {"class not checked", cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 1, 5, a2, 3)}), {v4(a2)}, true},
      {"cut walk keeps earlier", cat({header(1, 0x8180, 1, 3), q, rr(ptr(12), 28, 5, kAddr6), Bytes{0xC0, 12, 0}}),
       {v6(kAddr6)}, false},
      {"additional not read", cat({header(1, 0x8180, 1, 0, 0, 1), q, rr(ptr(12), 1, 5, a2)}), {}, false},
      {"question unwalkable", cat({header(1, 0x8180, 1, 1), Bytes{0x41}, rr(ptr(12), 1, 5, a2)}), {}, false},
      {"short", Bytes(11, 0), {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_addresses(c.reply), c.addrs) << c.what;
    EXPECT_EQ(first_a_record(c.reply).has_value(), c.has_a) << c.what;
  }
}

TEST(DnsIsNegativeForAddress, Table) {
  const Bytes q = question(wire_name("a.b"), 1);
  struct Case {
    const char* what;
    Bytes reply;
    bool want;
  };
  // RCODE 3 is negative even with an address. RCODE 0 is negative when no A or AAAA answer is
  // present, even with a CNAME. SERVFAIL and REFUSED are not negative, and neither is a message
  // too short to hold the RCODE byte.
  const Case cases[] = {
      {"NXDOMAIN", cat({header(1, 0x8183, 1), q}), true},
      {"NXDOMAIN with an address", cat({header(1, 0x8183, 1, 1), q, rr(ptr(12), 1, 5, kAddr4)}), true},
      {"NODATA", cat({header(1, 0x8180, 1), q}), true},
      {"CNAME only", cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 5, 5, ptr(14))}), true},
      {"SERVFAIL", cat({header(1, 0x8182, 1), q}), false},
      {"REFUSED", cat({header(1, 0x8185, 1), q}), false},
      {"A answer", cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 1, 5, kAddr4)}), false},
      {"AAAA answer", cat({header(1, 0x8180, 1, 1), q, rr(ptr(12), 28, 5, kAddr6)}), false},
      {"three bytes", Bytes{0, 1, 0x81}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_negative_for_address(c.reply), c.want) << c.what;
}

TEST(DnsBuilders, AddressReplies) {
  const Bytes query = cat({header(0x0A0B, 0x0120, 1, 0, 0, 1), question(wire_name("Mail.Example.ORG"), 1, 1),
                           opt(true)});
  const Bytes qsec = question(wire_name("mail.example.org"), 1);
  // The id and RD are copied and QR and RA set, while AD and the OPT are dropped. The question is
  // lower-cased, and the answer points back to offset 12 with class IN and the given TTL.
  EXPECT_EQ(build_a_response(query, 300, {192, 0, 2, 7}),
            cat({header(0x0A0B, 0x8180, 1, 1), qsec, Bytes{0xC0, 0x0C}, u16(1), u16(1), u32(300), u16(4), kAddr4}));
  std::array<uint8_t, 16> six{};
  std::copy(kAddr6.begin(), kAddr6.end(), six.begin());
  EXPECT_EQ(build_aaaa_response(query, 5, six),
            cat({header(0x0A0B, 0x8180, 1, 1), qsec, Bytes{0xC0, 0x0C}, u16(28), u16(1), u32(5), u16(16), kAddr6}));
  // The class written back is always IN.
  const Bytes chaos = cat({header(1, 0x0100, 1), question(wire_name("x"), 1, 3)});
  // Index 18 is the low byte of the reply question's class, which comes back as 1 though the query
  // asked class 3.
  EXPECT_EQ(build_a_response(chaos, 1, {1, 2, 3, 4})->at(12 + 3 + 3), 1);
}

TEST(DnsBuilders, NegativeReplies) {
  const Bytes query = a_query(0x0A0B, "Ads.Example");
  const Bytes qsec = question(wire_name("ads.example"), 1);
  EXPECT_EQ(build_negative_response(query, 3, std::nullopt), cat({header(0x0A0B, 0x8183, 1), qsec}));
  // Only the low four bits of the RCODE are used, so 0xF5 gives 5.
  EXPECT_EQ(build_negative_response(query, 0xF5, std::nullopt), cat({header(0x0A0B, 0x8185, 1), qsec}));
  const Bytes target = wire_name("block.page.net");
  // RCODE 0 with a target gives one CNAME answer with TTL 60, its target written with the empty
  // labels dropped.
  EXPECT_EQ(build_negative_response(query, 0, std::string_view("block..page.net.")),
            cat({header(0x0A0B, 0x8180, 1, 1), qsec, Bytes{0xC0, 0x0C}, u16(5), u16(1), u32(60),
                 u16(static_cast<uint16_t>(target.size())), target}));
}

TEST(DnsBuilders, LabelsHoldingDotsOrBackslashesAreWrittenBackAsTheyCame) {
  // The labels "a.b" and "\c" hold a dot and a backslash, and the escaped text form must map back
  // to the same wire bytes.
  const Bytes qname = {3, 'a', '.', 'b', 2, '\\', 'c', 3, 'l', 'a', 'n', 0};
  const Bytes query = cat({header(7, 0x0100, 1), question(qname, 1)});
  auto reply = build_a_response(query, 60, {10, 0, 0, 1});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(response_matches_query(*reply, query));
  auto negative = build_negative_response(query, 3, std::nullopt);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(response_matches_query(*negative, query));
  // The text form goes back to the same wire form.
  auto q = parse_question(query);
  ASSERT_TRUE(q);
  EXPECT_EQ(build_query(7, q->name, 1), query);
}

TEST(DnsBuilders, NothingWithoutAWritableQuestion) {
  const std::array<uint8_t, 4> a{1, 2, 3, 4};
  const std::array<uint8_t, 16> aaaa{};
  // A label of 40 high bytes reads as 80 text bytes, which cannot be written back as one label.
  const Bytes high = cat({header(1, 0x0100, 1), Bytes{40}, Bytes(40, 0xE9), Bytes{0}, u16(1), u16(1)});
  // A zeroed 12-byte header (QDCOUNT 0), a question under QDCOUNT 0, and the label of high bytes.
  const Bytes bad[] = {Bytes(12, 0), cat({header(1, 0x0100, 0), question(wire_name("a"), 1)}), high};
  for (const Bytes& q : bad) {
    EXPECT_EQ(build_a_response(q, 1, a), std::nullopt);
    EXPECT_EQ(build_aaaa_response(q, 1, aaaa), std::nullopt);
    EXPECT_EQ(build_negative_response(q, 3, std::nullopt), std::nullopt);
  }
  const std::string long_label(64, 'a');
  // A 64-byte CNAME target label cannot be encoded.
  EXPECT_EQ(build_negative_response(a_query(1, "a"), 0, std::string_view(long_label)), std::nullopt);
}

// Every prefix of a valid reply: nothing may read past the buffer, and each function gives
// its nothing result exactly where the walk it needs fails.
TEST(DnsTruncation, EveryPrefixOfARichReply) {
  const Bytes full = rich_reply();
  // The 12-byte header, the 17-byte name, then 4 bytes of type and class, ending at 33.
  const size_t question_end = 12 + 17 + 4;
  // Leaves out the 11-byte OPT and the NS record: a 2-byte pointer, 10 fixed bytes and the 16-byte
  // name "ns.example.com".
  const size_t answers_end = full.size() - 11 - (12 + 16);  // before the NS and OPT records
  // Past the CNAME record (pointer, fixed fields, 17-byte target) and the A record (pointer, fixed
  // fields, 4 address bytes).
  const size_t a_end = question_end + (2 + 10 + 17) + (2 + 10 + 4);
  const auto stripped = strip_to_answer(full);
  ASSERT_TRUE(stripped);
  ASSERT_EQ(stripped->size(), answers_end);
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes m(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const bool whole = n == full.size();
    SCOPED_TRACE(n);
    EXPECT_EQ(parse_question(m).has_value(), n >= question_end);
    // TTL walking, TTL rewriting and the DO search need every section, so only the whole message
    // passes.
    EXPECT_EQ(min_ttl(m).has_value(), whole);
    Bytes copy = m;
    EXPECT_EQ(rewrite_ttls(copy, 1), whole);
    if (!whole) {
      EXPECT_EQ(copy, m);
    }
    EXPECT_EQ(dnssec_ok(m), whole);
    EXPECT_EQ(strip_to_answer(m), n >= answers_end ? stripped : std::nullopt);
    EXPECT_EQ(first_a_record(m).has_value(), n >= a_end);
    EXPECT_EQ(first_aaaa_record(m).has_value(), n >= answers_end);
    EXPECT_EQ(answer_addresses(m).size(), n >= answers_end ? 2u : n >= a_end ? 1u : 0u);
    EXPECT_EQ(response_matches_query(m, a_query(0xBEEF, "www.example.com")), n >= question_end);
    if (n > 3) {
      // Four bytes reach the RCODE byte, and until the A record is complete no address can be
      // read, so the reply counts as negative.
      EXPECT_EQ(is_negative_for_address(m), n < a_end);
    }
    const Bytes sf = synth_servfail(m);
    // Under 12 bytes the reply is a bare header, and the question is added only once all of it is
    // present.
    EXPECT_EQ(sf.size(), n < 12 ? 12 : n >= question_end ? question_end : 12);
    EXPECT_EQ(build_a_response(m, 1, {1, 2, 3, 4}).has_value(), n >= question_end);
  }
}

}  // namespace
}  // namespace norvale::dns
