/*
 * Tests discovery. Replies built by hand with Msg go to answers_our_query, which gates
 * parse_discovered_servers. The TXT texts from parse_txt_records feed the token readers for server
 * addresses and the local-authority policy. The set helpers then normalise, merge and compare
 * address lists. Msg lets a test set any header field, count or record length to a broken value,
 * so the tests can show how far the walk reads before it stops.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "dns.h"
#include "support/dns_table.h"

namespace norvale::discovery {
namespace {

using Texts = std::vector<std::string>;

// Appends b to a copy of a. Used here to join a wire name to the fixed fields that follow it.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A DNS message built by hand, so that tests can shape every field.
struct Msg {
  // The transaction id that the header checks pass as the expected txid.
  uint16_t id = 0x1234;
  uint8_t flags_hi = 0x81;  // QR, RD
  uint8_t flags_lo = 0x80;  // RA, RCODE 0
  // Written as a 16-bit count, so a test can claim more questions than question holds.
  int qdcount = 1;
  // Any value other than -1 is written as given, so a test can claim more or fewer answers than
  // records holds.
  int ancount = -1;  // -1: the number of records added
  // The question name, then type 16 (TXT) and class 1 (IN), each as two big-endian bytes.
  Bytes question = cat(qname("_discovery.example"), {0, 16, 0, 1});
  std::vector<Bytes> records;

  static Bytes qname(std::string_view name) { return testing::wire_name(name); }

  // One answer record owned by a pointer to the question name.
  Msg& record(uint16_t type, const Bytes& rdata, uint16_t rdlength_override = 0) {
    // A nonzero override lets RDLENGTH claim more bytes than rdata supplies. Zero means the true
    // size.
    uint16_t rdlen = rdlength_override ? rdlength_override : static_cast<uint16_t>(rdata.size());
    // C0 0C is a compression pointer to offset 12, where the question name starts after the
    // 12-byte header. Then come type, class 1, TTL 3600 (00 00 0E 10) and RDLENGTH, all
    // big-endian.
    Bytes r = {0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0E, 0x10,
               static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen)};
    r.insert(r.end(), rdata.begin(), rdata.end());
    records.push_back(std::move(r));
    return *this;
  }

  // A TXT record from character-strings.
  Msg& txt(std::initializer_list<std::string_view> strings) {
    Bytes rdata;
    for (auto s : strings) {
      // Each character-string is one length byte and then its bytes, so "la=on" becomes 5 followed
      // by five letters.
      rdata.push_back(static_cast<uint8_t>(s.size()));
      rdata.insert(rdata.end(), s.begin(), s.end());
    }
    return record(16, rdata);
  }

  Bytes bytes() const {
    const int an = ancount >= 0 ? ancount : static_cast<int>(records.size());
    // Twelve header bytes: id, the two flag bytes, QDCOUNT, ANCOUNT, then zero NSCOUNT and
    // ARCOUNT.
    Bytes out = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), flags_hi, flags_lo,
                 static_cast<uint8_t>(qdcount >> 8), static_cast<uint8_t>(qdcount),
                 static_cast<uint8_t>(an >> 8), static_cast<uint8_t>(an), 0, 0, 0, 0};
    out.insert(out.end(), question.begin(), question.end());
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

TEST(DiscoveryTokensTest, ServerTokens) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // The key is "dns" followed by one or more digits. It is matched case-sensitively anywhere, even
  // straight after other text. A value is read as four dotted numbers, and what follows the
  // fourth, such as ".5", is left behind. A leading zero, an octet over 255 or a fourth number
  // running into letters rejects the whole value, and the scan then goes on.
  const Case cases[] = {
      {"dns1=192.0.2.1 dns2=192.0.2.2 la=off", {"192.0.2.1", "192.0.2.2"}},
      {"dns1=192.0.2.1dns2=198.51.100.7", {"192.0.2.1", "198.51.100.7"}},
      {"dns=192.0.2.1", {}},
      {"dns1:192.0.2.1", {}},
      {"DNS1=192.0.2.1", {}},
      {"xdns7=192.0.2.9", {"192.0.2.9"}},
      {"dns1=192.0.2.1.5", {"192.0.2.1"}},
      {"dns1=192.0.2.01 dns2=192.0.2.2", {"192.0.2.2"}},
      {"dns1=300.0.2.1,dns2=198.51.100.7", {"198.51.100.7"}},
      {"dns1=192.0.2", {}},
      {"dns1=192.0.2.", {}},
      {"dns1=192.0.2.1", {"192.0.2.1"}},
      {"dns12345=0.0.0.0;", {"0.0.0.0"}},
      // A non-strict address is skipped whole and the scan goes on after it.
      {"dns1=1.2.3.4444dns2=5.6.7.8", {"5.6.7.8"}},
      {"dnsdns3=203.0.113.5", {"203.0.113.5"}},
      {"dns1= 192.0.2.1", {}},
      {"dns1=99999999999999999999.1.1.1 dns2=1.1.1.1", {"1.1.1.1"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_servers(c.text), c.expected) << c.text;
}

// Strict means exactly four decimal parts of 0 to 255 with no leading zero. A lone 0 passes but 00
// does not. Signs, hex and surrounding spaces are not allowed.
TEST(DiscoveryTokensTest, StrictIpv4) {
  for (const char* ok : {"0.0.0.0", "192.0.2.1", "255.255.255.255", "10.0.0.10"}) {
    EXPECT_TRUE(is_strict_ipv4(ok)) << ok;
  }
  for (const char* bad : {"01.2.3.4", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.5", "1..3.4", "",
                          "1.2.3.1000", "0x1.2.3.4", "1.2.3.-4", "00.0.0.0"}) {
    EXPECT_FALSE(is_strict_ipv4(bad)) << bad;
  }
}

TEST(DiscoveryTokensTest, LocalAuthorityPolicy) {
  struct Case {
    std::string text;
    std::optional<bool> expected;
  };
  // The key "la" is case-sensitive and must begin a word, where Unicode spaces also separate
  // words. The value word is matched case-insensitively. An unrecognised value is passed over, and
  // the first recognised one decides.
  const Case cases[] = {
      {"dns1=192.0.2.1 dns2=192.0.2.2 la=off", false},
      {"la=on", true},
      {"la=1", true},
      {"la=ON", true},
      {"la=TRUE", true},
      {"la=0", false},
      {"la=False", false},
      {"LA=on", std::nullopt},
      {"la= true", std::nullopt},
      {"la=", std::nullopt},
      {"la=maybe la=off la=on", false},  // the first recognised word decides
      {"xla=on", std::nullopt},
      {"dns1=192.0.2.1la=on", std::nullopt},  // not a word of its own
      {"a\xE3\x80\x80la=on", true},          // ideographic space separates words
      {"la=on\xC2\xA0", true},               // no-break space ends the word
      {"la=o\xFFn", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_local_authority_policy(c.text), c.expected) << c.text;
}

TEST(DiscoveryResponseTest, HeaderChecks) {
  const Msg good = Msg{}.txt({"dns1=192.0.2.1"});
  EXPECT_TRUE(answers_our_query(good.bytes(), 0x1234));
  EXPECT_EQ(parse_discovered_servers(good.bytes(), 0x1234), (AddressList{"192.0.2.1"}));

  struct Case {
    const char* name;
    Msg msg;
    uint16_t txid;
  };
  // Each copy breaks one thing the good reply has: RCODE 0 (0x83 is RA with RCODE 3), the QR bit,
  // a single question, a nonzero answer count, or the expected id.
  Msg nx = good, query = good, two_q = good, no_an = good, other_id = good;
  nx.flags_lo = 0x83;
  query.flags_hi = 0x01;
  two_q.qdcount = 2;
  no_an.ancount = 0;
  const Case cases[] = {
      {"rcode 3", nx, 0x1234},
      {"qr clear", query, 0x1234},
      {"two questions", two_q, 0x1234},
      {"no answers", no_an, 0x1234},
      {"other id", other_id, 0x1235},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(answers_our_query(c.msg.bytes(), c.txid)) << c.name;
    EXPECT_TRUE(parse_discovered_servers(c.msg.bytes(), c.txid).empty()) << c.name;
  }
  Bytes shorter = good.bytes();
  // One byte short of a full header.
  shorter.resize(11);
  EXPECT_FALSE(answers_our_query(shorter, 0x1234));
  EXPECT_FALSE(answers_our_query({}, 0));

  // read_txid needs only the first two bytes and reads them big-endian.
  EXPECT_EQ(read_txid(good.bytes()), 0x1234);
  EXPECT_EQ(read_txid(Bytes{0xAB, 0xCD}), 0xABCD);
  EXPECT_EQ(read_txid(Bytes{0xAB}), std::nullopt);
}

TEST(DiscoveryResponseTest, TxtRecords) {
  struct Case {
    const char* name;
    Msg msg;
    Texts expected;
  };
  Msg over_rdata;  // the second string claims more than the record holds
  // RDLENGTH is 7, but the second string claims 9 bytes with only one present, so only "dns1"
  // survives.
  over_rdata.record(16, Bytes{4, 'd', 'n', 's', '1', 9, 'x'});
  Msg overlong_record = Msg{}.txt({"first"});  // RDLENGTH past the end of the message
  // RDLENGTH 40 with four bytes present stops the walk, and the record before it is kept.
  overlong_record.record(16, Bytes{3, 'a', 'b', 'c'}, 40);
  Msg extra_count = Msg{}.txt({"only"});
  extra_count.ancount = 5;
  Msg cut_header = Msg{}.txt({"kept"});
  // A record cut after its type and class, with no TTL or RDLENGTH.
  cut_header.records.push_back(Bytes{0xC0, 0x0C, 0, 16, 0, 1});
  Msg long_owner = Msg{}.txt({"one"});
  // The owner is a full uncompressed name rather than a pointer, so the walk must step over its
  // labels to reach the fixed fields.
  long_owner.records.push_back(cat(Msg::qname("owner.example"), {0, 16, 0, 1, 0, 0, 0, 0, 0, 4, 3, 't', 'w', 'o'}));
  Msg no_question_end;
  // The label claims 5 bytes with only two present, so no answer can be reached.
  no_question_end.question = {5, 'a', 'b'};
  no_question_end.ancount = 1;
  // Length bytes below 192 are label lengths here, 64 to 191 included: only a pointer ends a name early.
  Msg wide_label = Msg{}.txt({"wide"});
  // The 65-byte label is followed by the root byte, then type 16 and class 1.
  wide_label.question = cat(cat(Bytes{65}, Bytes(65, 'q')), {0, 0, 16, 0, 1});

  // A record's strings are joined before they are returned, so a token split across strings still
  // reads whole. Empty records and empty strings yield nothing. Invalid UTF-8 is replaced string
  // by string: "a\xC3" and "\xA9b" each get a replacement character rather than joining into one
  // valid character.
  const Case cases[] = {
      {"records in order", Msg{}.txt({"dns1=192.0.2.1"}).txt({"la=on"}), {"dns1=192.0.2.1", "la=on"}},
      {"strings join", Msg{}.txt({"dns1=192.0", ".2.1"}), {"dns1=192.0.2.1"}},
      {"other types skipped", Msg{}.record(1, {192, 0, 2, 1}).txt({"t"}).record(5, {0}), {"t"}},
      {"empty records yield nothing", Msg{}.txt({}).txt({"", ""}).txt({"x"}), {"x"}},
      {"string past rdata keeps the strings before", over_rdata, {"dns1"}},
      {"record past the message ends reading", overlong_record, {"first"}},
      {"fewer records than counted", extra_count, {"only"}},
      {"cut record header", cut_header, {"kept"}},
      {"uncompressed owner", long_owner, {"one", "two"}},
      {"question runs off the end", no_question_end, {}},
      {"label length 65 is read as a label", wide_label, {"wide"}},
      {"bad bytes replaced per string", Msg{}.txt({"a\xC3", "\xA9" "b"}), {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
      {"valid multibyte kept", Msg{}.txt({"caf\xC3\xA9"}), {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_txt_records(c.msg.bytes()), c.expected) << c.name;

  // A TXT class other than IN is still read; zero answers read nothing even with records present.
  Msg chaos = Msg{}.txt({"ch"});
  // Byte 5 of the record is the low byte of its class, and 3 is a class other than IN.
  chaos.records[0][5] = 3;
  EXPECT_EQ(parse_txt_records(chaos.bytes()), Texts{"ch"});
  Msg zero = Msg{}.txt({"hidden"});
  zero.ancount = 0;
  EXPECT_TRUE(parse_txt_records(zero.bytes()).empty());
  // Eleven bytes are shorter than a header.
  EXPECT_TRUE(parse_txt_records(Bytes(11, 0)).empty());
}

TEST(DiscoveryResponseTest, DiscoveredServersAcrossRecordsKeepDuplicates) {
  const Msg m = Msg{}
                    .txt({"v=1 dns1=192.0.2.1 dns2=", "192.0.2.2 la=off"})
                    .record(1, {1, 2, 3, 4})
                    .txt({"dns1=192.0.2.1 dns9=010.0.0.1"});
  EXPECT_EQ(parse_discovered_servers(m.bytes(), 0x1234), (AddressList{"192.0.2.1", "192.0.2.2", "192.0.2.1"}));
  const auto texts = parse_txt_records(m.bytes());
  ASSERT_EQ(texts.size(), 2u);
  // The policy is read per record text, and the first text carries la=off.
  EXPECT_EQ(parse_local_authority_policy(texts[0]), false);
}

TEST(DiscoveryQueryTest, BuildsATxtQuestion) {
  auto q = build_txt_query(0xBEEF, "_discovery.example.net");
  ASSERT_TRUE(q);
  EXPECT_EQ(read_txid(*q), 0xBEEF);
  auto question = dns::parse_question(*q);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->txid, 0xBEEF);
  EXPECT_EQ(question->name, "_discovery.example.net");
  EXPECT_EQ(question->qtype, 16);
  EXPECT_EQ(question->qclass, 1);

  // A 64-byte label is over the 63-byte label limit, so no query is built.
  EXPECT_EQ(build_txt_query(1, std::string(64, 'a') + ".example"), std::nullopt);
  std::string long_name;
  // Five labels of 60 bytes take 5 × 61 + 1 = 306 wire bytes, past the 255-byte name limit.
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  EXPECT_EQ(build_txt_query(1, long_name), std::nullopt);
}

TEST(DiscoverySetsTest, NormaliseMergeAndCompare) {
  // Blank and whitespace-only entries go, the ideographic space included. Duplicates go and the
  // rest are sorted. " c " keeps its spaces and sorts first, since a space orders before letters.
  EXPECT_EQ(normalize_set({"b", " ", "a", "", "b", "\t\xE3\x80\x80", " c "}), (AddressList{" c ", "a", "b"}));
  EXPECT_EQ(effective_set({"192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}), (AddressList{"192.0.2.1", "192.0.2.2"}));

  // The first two lists merge and the third list fills any room. Here everything fits, so the
  // result is the sorted union.
  EXPECT_EQ(retained_effective_set({"B", "A"}, {"C"}, {"E", "D"}), (AddressList{"A", "B", "C", "D", "E"}));
  EXPECT_EQ(retained_effective_set({}, {}, {"x", "", "x"}), (AddressList{"x"}));

  AddressList sixteen, fourteen;
  for (int i = 10; i < 26; ++i) sixteen.push_back("10.0.0." + std::to_string(i));
  fourteen.assign(sixteen.begin(), sixteen.begin() + 14);
  // Sixteen merged entries already fill the set, so nothing from the previous list is added.
  EXPECT_EQ(retained_effective_set(sixteen, {}, {"192.0.2.1"}), sixteen);
  // Fourteen merged entries leave room for the two smallest previous ones not already held.
  EXPECT_EQ(retained_effective_set(fourteen, {}, {"9.9.9.9", "10.0.0.10", "1.1.1.1", "8.8.8.8"}),
            effective_set(fourteen, {"1.1.1.1", "8.8.8.8"}));

  // Lists are compared after normalising, so blanks, duplicates and order make no difference,
  // while a leading space inside an entry does.
  EXPECT_FALSE(set_changed({"192.0.2.1", " "}, {"192.0.2.1", "192.0.2.1"}));
  EXPECT_FALSE(set_changed({"b", "a"}, {"a", "b"}));
  EXPECT_TRUE(set_changed({"a"}, {"a", "b"}));
  EXPECT_TRUE(set_changed({"a"}, {" a"}));
  EXPECT_FALSE(set_changed({}, {"", "  "}));
}

}  // namespace
}  // namespace norvale::discovery
