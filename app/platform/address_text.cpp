#include "platform/address_text.h"

#include <cstdint>

namespace norvale::app::platform {

namespace {

// A decimal integer with an optional sign; none for anything else (or beyond what it holds).
bool readDecimal(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = negative ? -value : value;
  return true;
}

// The first two non-empty dot-separated fields of the text, and how many there are.
struct Fields {
  std::string_view first[2];
  size_t total = 0;
};
Fields nonEmptyFields(std::string_view text) {
  Fields out;
  for (size_t at = 0; at <= text.size();) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view field = text.substr(at, dot - at);
    at = dot + 1;
    if (field.empty()) continue;
    if (out.total < 2) out.first[out.total] = field;
    ++out.total;
  }
  return out;
}

bool secondFieldBetween(const Fields& fields, int64_t low, int64_t high) {
  int64_t value = 0;
  return fields.total >= 2 && readDecimal(fields.first[1], value) && value >= low && value <= high;
}

}  // namespace

bool isPrivate172Address(std::string_view text) {
  return text.starts_with("172.") && secondFieldBetween(nonEmptyFields(text), 16, 31);
}

bool isSharedAddressSpaceText(std::string_view text) {
  if (!text.starts_with("100.")) return false;
  const Fields fields = nonEmptyFields(text);
  return fields.total == 4 && secondFieldBetween(fields, 64, 127);
}

}  // namespace norvale::app::platform
