/*
 * Parses and formats fixed-width internet date-times, and formats a locale's medium date through
 * ICU. Parsing checks every character position and field range by hand, builds a chrono calendar
 * date, and subtracts the offset to get UTC seconds before converting to Date's duration.
 * Formatting back uses chrono's calendar types and snprintf. The medium date opens a short-lived
 * UDateFormat and converts strings between UTF-8 and UTF-16 with the helpers here.
 */
#include "platform/dates.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <memory>
#include <vector>

namespace norvale::app::platform {

namespace {

// Reads exactly `width` decimal digits at `at`.
std::optional<int> digits(std::string_view text, size_t at, size_t width) {
  // A field running past the end gives nothing, so callers need no separate length check. At most
  // four digits are ever read, so value cannot overflow an int.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Lets unique_ptr close the ICU formatter on every return path.
struct DateFormatCloser {
  void operator()(UDateFormat* f) const { udat_close(f); }
};

std::u16string utf16(const std::string& text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so size + 1 fits the result plus a
  // terminator. For example, a 12-byte zone name needs at most 12 units.
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // Invalid UTF-8 gives an empty string, which formatMediumDate then treats as no zone.
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string utf8(const UChar* text, int32_t length) {
  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair, two units, becomes
  // four), so length * 3 + 1 is always enough.
  std::string out(static_cast<size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text) {
  // 2026-01-31T08:05:09Z or 2026-01-31T08:05:09+01:00
  if (text.size() != 20 && text.size() != 25) return std::nullopt;
  // Only two shapes exist: 19 characters of date and time followed by "Z" (20), or followed by
  // "+HH:MM" (25). Separators are checked at fixed positions before any digit is read.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Months and days are left to year_month_day::ok, which rejects month 13 and a day like
  // 2025-02-29.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;
  int offsetMinutes = 0;
  if (text.size() == 20) {
    if (text[19] != 'Z') return std::nullopt;
  } else {
    const char sign = text[19];
    if ((sign != '+' && sign != '-') || text[22] != ':') return std::nullopt;
    const auto offHours = digits(text, 20, 2);
    const auto offMinutes = digits(text, 23, 2);
    if (!offHours || !offMinutes || *offHours > 23 || *offMinutes > 59) return std::nullopt;
    // For example, "-05:30" gives (5 * 60 + 30) * -1 = -330 minutes.
    offsetMinutes = (*offHours * 60 + *offMinutes) * (sign == '-' ? -1 : 1);
  }
  const auto localSeconds = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(*hour) +
                            std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // Local time minus the offset gives UTC. For example, 08:05:09+01:00 becomes 07:05:09Z, and an
  // offset of -330 minutes adds 5 hours 30.
  const auto utc = std::chrono::duration_cast<std::chrono::seconds>(localSeconds) - std::chrono::minutes(offsetMinutes);
  // Date counts nanoseconds in 64 bits (about the years 1678 to 2262); a date beyond is not one.
  constexpr int64_t limit = 9'000'000'000;
  // 9e9 seconds is about 285 years on either side of 1970, inside the roughly ±9.22e9 seconds that
  // 64-bit nanoseconds hold, so the cast below cannot overflow.
  if (utc.count() > limit || utc.count() < -limit) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(utc));
}

std::string formatInternetDateTime(Date date) {
  using namespace std::chrono;
  // floor rather than truncation keeps dates before 1970 on the right second. For example, -0.5 s
  // becomes 1969-12-31T23:59:59Z.
  const sys_seconds seconds = floor<std::chrono::seconds>(date);
  const sys_days day = floor<days>(seconds);
  // Date holds the years 1678 to 2262 only: always four digits.
  const year_month_day ymd(day);
  // seconds - day lies in [0, 86400), so the hours come out between 0 and 23.
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  char text[32];
  // The result is always 20 characters, well inside the 32-byte buffer.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

std::string formatMediumDate(Date date, const std::string& locale, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  const std::u16string zone = timeZone.empty() ? std::u16string() : utf16(timeZone);
  // An empty locale or zone is passed to ICU as null, which ICU reads as its default.
  std::unique_ptr<UDateFormat, DateFormatCloser> format(
      udat_open(UDAT_NONE, UDAT_MEDIUM, locale.empty() ? nullptr : locale.c_str(),
                zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                zone.empty() ? 0 : static_cast<int32_t>(zone.size()), nullptr, 0, &status));
  if (U_FAILURE(status)) return {};
  std::array<UChar, 128> buffer{};
  // UDate counts milliseconds since 1970, hence the conversion.
  const int32_t length = udat_format(format.get(), static_cast<UDate>(unix_ms(date)), buffer.data(),
                                     static_cast<int32_t>(buffer.size()), nullptr, &status);
  // A text that does not fit the 128 units is refused rather than cut.
  if (U_FAILURE(status) || length < 0 || length > static_cast<int32_t>(buffer.size())) return {};
  return utf8(buffer.data(), length);
}

}  // namespace norvale::app::platform
