// Calendar texts: the internet date-time form that stored dates use, and a date as a person
// reads it.
//
//   parseInternetDateTime(text)  "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" /
//                                "-HH:MM", nothing else (no fractional seconds, no lower-case
//                                letters, no blanks); fields in range (a day that exists in its
//                                month, hours 0-23, minutes and seconds 0-59, offsets below
//                                24 hours). Anything else gives nothing.
//   formatInternetDateTime(date)  the same form in UTC, "YYYY-MM-DDTHH:MM:SSZ", the date
//                                rounded down to its second.
//   formatMediumDate(date, locale, timeZone)
//                                the date alone in the locale's medium style ("Jan 31, 2026" in
//                                en_US), in the given time zone. An empty locale or zone means
//                                the process's own (from the environment).
// Both are safe for any input and callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clocks.h"

namespace norvale::app::platform {

std::optional<Date> parseInternetDateTime(std::string_view text);
std::string formatInternetDateTime(Date date);
std::string formatMediumDate(Date date, const std::string& locale = {}, const std::string& timeZone = {});

}  // namespace norvale::app::platform
