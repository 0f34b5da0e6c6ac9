#include "keyed_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace norvale::keyed_hash {
namespace {

// The published vectors use key bytes 00..0f and, for vector n, the message 00 01 .. (n-1).
const SipKey kRefKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::vector<uint8_t> ref_message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

struct Vector {
  size_t len;
  uint64_t expected;
};

// SipHash-2-4: the reference implementation's table (veorq/SipHash, vectors.h / the
// paper's siphash24.c), e.g. length 15 = a129ca6149be45e5 as in the paper's appendix.
const Vector kSip24[] = {
    {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
    {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
    {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {31, 0x32d892fad841c342ULL},
    {32, 0x7127512f72f27cceULL}, {63, 0x958a324ceb064572ULL},
};

// SipHash-1-3 with the same key and messages, as published by the reference implementation
// (cROUNDS=1, dROUNDS=3) and repeated in the test suites of Rust's SipHasher13 and Swift's
// _SipHash13.
const Vector kSip13[] = {
    {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {2, 0x82cb9b024dc7d44dULL},
    {3, 0x8bf80ab8e7ddf7fbULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
    {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL},
    {17, 0x9cf2689063dbd80cULL}, {20, 0xc0dc2f46a6cce040ULL}, {31, 0x2370dd1f8c21d1bcULL},
    {32, 0x81157b6c16a7b60dULL}, {63, 0x9d199062b7bbb3a8ULL},
};

TEST(SipHashTest, MatchesPublishedVectors) {
  for (const Vector& v : kSip24) EXPECT_EQ(siphash24(kRefKey, ref_message(v.len)), v.expected) << "2-4 len " << v.len;
  for (const Vector& v : kSip13) EXPECT_EQ(siphash13(kRefKey, ref_message(v.len)), v.expected) << "1-3 len " << v.len;
}

TEST(SipHashTest, SplitWritesGiveTheSameHash) {
  std::vector<uint8_t> m = ref_message(63);
  for (size_t cut1 = 0; cut1 <= m.size(); cut1 += 5) {
    for (size_t cut2 = cut1; cut2 <= m.size(); cut2 += 7) {
      Sip13 s(kRefKey);
      std::span<const uint8_t> all(m);
      s.write(all.subspan(0, cut1));
      s.write(all.subspan(cut1, cut2 - cut1));
      s.write(all.subspan(cut2));
      EXPECT_EQ(s.finish(), 0x9d199062b7bbb3a8ULL) << cut1 << "," << cut2;
    }
  }
}

TEST(KeyedHashTest, EachHasherDrawsItsOwnKeyAndCopiesKeepIt) {
  KeyedHash<std::string> a, b;
  EXPECT_FALSE(a.key().k0 == b.key().k0 && a.key().k1 == b.key().k1);
  KeyedHash<std::string> c = a;
  EXPECT_EQ(c("example.com"), a("example.com"));

  std::unordered_map<std::string, int, KeyedHash<std::string>> m;
  for (int i = 0; i < 1000; ++i) m[std::to_string(i) + ".example"] = i;
  auto copy = m;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(copy.at(std::to_string(i) + ".example"), i);
}

}  // namespace
}  // namespace norvale::keyed_hash
