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

}  // namespace

bool isPrivate172Address(std::string_view text) {
  if (!text.starts_with("172.")) return false;
  // The second non-empty field.
  int seen = 0;
  for (size_t at = 0; at <= text.size();) {
    size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) dot = text.size();
    const std::string_view field = text.substr(at, dot - at);
    at = dot + 1;
    if (field.empty()) continue;
    if (++seen == 2) {
      int64_t value = 0;
      return readDecimal(field, value) && value >= 16 && value <= 31;
    }
  }
  return false;
}

}  // namespace norvale::app::platform
