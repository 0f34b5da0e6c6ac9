/*
 * Checks the UTF-8 helpers. Lossy decoding writes one U+FFFD per maximal invalid subpart, and the
 * valid check agrees with it. White-space splitting and trimming also recognise Unicode blanks.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace norvale::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  // A cut sequence whose bytes so far form a valid prefix becomes one replacement. When the byte
  // after the lead is already outside the range that lead allows, the lead and each later byte are
  // replaced one by one.
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a\xC3", "a" + R, false},                     // cut after the lead byte
      {"\xF0\x9F\x98z", R + "z", false},             // cut 4-byte sequence: one replacement
      {"\xE0\x80\x80", R + R + R, false},            // overlong: no valid prefix
      {"\xED\xA0\x80", R + R + R, false},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},    // past U+10FFFF
      {"\xC0\xAF", R + R, false},                    // never-valid lead
      {"\x80x\xFF", R + "x" + R, false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(valid(c.in), c.valid) << c.in;
  }
}

TEST(Utf8Test, UnicodeWhiteSpaceSplitsAndTrims) {
  const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", nel = "\xC2\x85";
  EXPECT_EQ(split_white_space(" a\tb" + ideographic + "c" + nbsp + nel + "d\n"),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  // An invalid byte is not white space, so it stays inside its word.
  EXPECT_EQ(split_white_space("x\xFF" "y z"), (std::vector<std::string_view>{"x\xFFy", "z"}));
  EXPECT_TRUE(split_white_space(" \r\n" + ideographic).empty());
  EXPECT_EQ(trim(nbsp + " a b\t" + ideographic), "a b");
  EXPECT_EQ(trim("\xC2"), "\xC2");  // a cut sequence is not white space
  EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace norvale::utf8
