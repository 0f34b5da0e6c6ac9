// User-perceived characters and the calendar texts.
#include <gtest/gtest.h>

#include "platform/dates.h"
#include "platform/text.h"

namespace norvale::app::platform {
namespace {

// prefixOfCharacters keeps the first count user-perceived characters, so a flag pair, a ZWJ
// family, a letter with a combining mark or an emoji with a skin tone each counts as one. A count
// of zero gives an empty string, and a count past the end gives the whole text.
TEST(TextTest, PrefixesCountUserPerceivedCharacters) {
  const std::string flag = "\U0001F1E9\U0001F1EA";                       // two regional indicators
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // a ZWJ sequence
  const std::string accented = "e\u0301";                                   // e and a combining acute
  const std::string thumbs = "\U0001F44D\U0001F3FD";                        // emoji and skin tone
  const struct {
    std::string text;
    size_t count;
    std::string prefix;
  } rows[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      {flag + flag, 1, flag},
      {family + "x", 1, family},
      {accented + "x", 1, accented},
      {thumbs + "!", 1, thumbs},
      {"\u00e9t\u00e9", 2, "\u00e9t"},
      {"a\r\nb", 2, "a\r\n"},            // CR LF is one character
      {"\xff\xfe" "ab", 1, "\xff"},       // malformed bytes count one each
      {"ab\xe2\x82", 3, "ab\xe2\x82"},    // a truncated sequence is never split
  };
  // The text and count are printed on failure to identify the row.
  for (const auto& row : rows) {
    EXPECT_EQ(prefixOfCharacters(row.text, row.count), row.prefix) << row.text << " " << row.count;
  }
  // truncated appends the marker only when the text was cut, and the marker is not counted in the
  // limit: "abcdef" cut to 3 gives "abc" plus the marker.
  EXPECT_EQ(truncated("abcdef", 3, "\u2026"), "abc\u2026");
  EXPECT_EQ(truncated("abc", 3, "\u2026"), "abc");
  // Flags are kept whole: three flags cut to 2 keep two complete pairs.
  EXPECT_EQ(truncated(flag + flag + flag, 2, "\u2026"), flag + flag + "\u2026");
}

// Only date, uppercase T, time to the second and then uppercase Z or a ±hh:mm offset is accepted.
// Fractions, hour 24, minute or second 60, Feb 29 outside leap years, a 24-hour offset and
// one-digit fields fail. Offsets are subtracted, so 09:05:09+01:00 and 03:35:09-04:30 both mean
// 08:05:09Z.
TEST(DatesTest, InternetDateTimesAreStrict) {
  const struct {
    std::string text;
    std::optional<int64_t> unixSeconds;
  } rows[] = {
      {"2026-01-31T08:05:09Z", 1769846709},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-31T09:05:09+01:00", 1769846709},
      {"2026-01-31T03:35:09-04:30", 1769846709},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-01-31T08:05:09.123Z", std::nullopt},
      {"2026-01-31t08:05:09Z", std::nullopt},
      {"2026-01-31T08:05:09z", std::nullopt},
      {"2026-01-31T08:05:09", std::nullopt},
      {"2026-01-31 08:05:09Z", std::nullopt},
      {"2026-01-31T24:00:00Z", std::nullopt},
      {"2026-01-31T23:60:00Z", std::nullopt},
      {"2026-01-31T23:59:60Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-31T08:05:09+0100", std::nullopt},
      {"2026-01-31T08:05:09+24:00", std::nullopt},
      {"+2026-01-31T08:05:0Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what a Date holds
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto parsed = parseInternetDateTime(row.text);
    // ASSERT ends the test before the line below could dereference an expectation that is empty.
    ASSERT_EQ(parsed.has_value(), row.unixSeconds.has_value()) << row.text;
    if (parsed) {
      EXPECT_EQ(unix_ms(*parsed), *row.unixSeconds * 1000) << row.text;
    }
  }
}

TEST(DatesTest, InternetDateTimesAreWrittenInUtcToTheSecondAndReadBack) {
  const struct {
    int64_t unixMs;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'769'846'709'999, "2026-01-31T08:05:09Z"},  // the milliseconds are dropped, not rounded
      {-1, "1969-12-31T23:59:59Z"},                 // down, also before 1970
      {951'782'400'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& row : rows) {
    // Formatting drops the milliseconds by flooring: 1769846709999 ms shows :09, and -1 ms falls
    // back to the last second of 1969.
    const std::string text = formatInternetDateTime(date_from_unix_ms(row.unixMs));
    EXPECT_EQ(text, row.text);
    // floor, unlike truncation toward zero, matches the -1 ms row, which reads back as -1000 ms.
    EXPECT_EQ(parseInternetDateTime(text), Date(std::chrono::floor<std::chrono::seconds>(date_from_unix_ms(row.unixMs))));
  }
}

TEST(DatesTest, MediumDatesFollowLocaleAndZone) {
  const Date date = *parseInternetDateTime("2026-01-31T23:30:00Z");
  EXPECT_EQ(formatMediumDate(date, "en_US", "UTC"), "Jan 31, 2026");
  // 23:30 UTC is already 00:30 on 1 February in Berlin, which is an hour ahead in winter.
  EXPECT_EQ(formatMediumDate(date, "en_US", "Europe/Berlin"), "Feb 1, 2026");
  EXPECT_EQ(formatMediumDate(date, "de_DE", "UTC"), "31.01.2026");
}

}  // namespace
}  // namespace norvale::app::platform
