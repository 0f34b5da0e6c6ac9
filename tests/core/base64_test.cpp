#include "base64.h"

#include <gtest/gtest.h>

#include <string>

namespace norvale::base64 {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, StandardVectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(encode(bytes_of(plain)), text);
    EXPECT_EQ(decode(text), bytes_of(plain)) << text;
  }
  // Every byte value, and both characters beyond the letters and digits.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(decode(text), all);
}

TEST(Base64Test, RefusesEverythingButTheCanonicalForm) {
  const std::string_view refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zm9vY",      // length not a multiple of four
      "Zh==",       // non-zero bits after the one data byte
      "Zm9=",       // non-zero bits after the two data bytes
      "====",       // padding only
      "Z===",       // three padding characters
      "Zg==Zm8=",   // padding before the end
      "Zm=v",       // padding inside a group
      "Zm9v\n",     // line break
      " Zm9v",      // blank
      "Zm9v Zm9v",  // blank inside
      "Zm-v",       // URL-safe alphabet
      "Zm_v",
      "!!",
      std::string_view("Zm\0v", 4),
      "Zm9v\xc3\xa9=",
  };
  for (auto text : refused) EXPECT_EQ(decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace norvale::base64
