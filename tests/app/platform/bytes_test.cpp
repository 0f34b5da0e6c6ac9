/*
 * Tests the base64 and hex codecs and the UTF-8 checks. Decoding returns nullopt for text the
 * strict grammar rejects, and encoding then decoding gives back the input. The lossy UTF-8 form of
 * each row is itself well formed.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <tuple>

namespace norvale::app::platform {
namespace {

TEST(BytesTest, Base64IsStrictAndRoundTrips) {
  const std::pair<std::string_view, std::optional<Bytes>> rows[] = {
      {"", Bytes{}},
      {"QQ==", bytes_of("A")},
      {"QUI=", bytes_of("AB")},
      {"QUJD", bytes_of("ABC")},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"QQ", std::nullopt},          // padding is required
      {"QQ==QUJD", std::nullopt},    // padding only at the end
      {"Q===", std::nullopt},
      {"QU JD", std::nullopt},       // no white space
      {"QUJD\n", std::nullopt},
      {"QU-_", std::nullopt},        // not the URL alphabet
  };
  for (const auto& [text, bytes] : rows) EXPECT_EQ(base64_decode(text), bytes) << text;
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  // Lengths 0 to 5 cover each remainder modulo 3 twice, so every padding form is encoded and
  // decoded: 1 byte ends in two '=' and 2 bytes end in one.
  for (size_t n = 0; n <= 5; ++n) {
    const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  // Hex decoding accepts either letter case and rejects a non-hex digit or an odd count of digits.
  EXPECT_EQ(hex_decode("0A0b"), (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
}

TEST(BytesTest, WellFormedUtf8AndTheLossyFormOfAnyBytes) {
  // Each maximal ill-formed part becomes one U+FFFD; well-formed text stays as it is.
  const auto R = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
  };
  const std::string mixed = "a\xFF" "b\xE2\x80" "c";
  // Bytes that cannot start or continue a sequence are replaced one by one, so C0 AF gives two
  // replacements. In the mixed row, E2 80 is a valid start cut short by c, so both bytes give a
  // single replacement.
  const std::tuple<std::string_view, bool, std::string> rows[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x94\x92", true, "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x94\x92"},
      {"\xC0\xAF", false, R(2)},          // overlong
      {"\xE0\x80\xAF", false, R(3)},      // overlong
      {"\xED\xA0\x80", false, R(3)},      // a surrogate
      {"\xF4\x90\x80\x80", false, R(4)},  // beyond U+10FFFF
      {"\xC3", false, R(1)},              // cut short
      {"\x80", false, R(1)},
      {mixed, false, "a" + R(1) + "b" + R(1) + "c"},
  };
  for (const auto& [text, valid, lossy] : rows) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
    EXPECT_EQ(utf8_lossy(text), lossy) << testing::PrintToString(text);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(text)));
  }
}

}  // namespace
}  // namespace norvale::app::platform
