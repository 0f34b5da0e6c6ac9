/*
 * Parses loosely written dotted version texts into numeric components and compares them position
 * by position. trimmed and number prepare the pieces for parseVersionComponents, whose output
 * isVersionGreater pads with zeros up to the longer length. The VersionCompare functions wrap
 * these, and isForcedUpdate adds the validity test of the minimum.
 */
#include "support/version_compare.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace norvale::app::support {

namespace {

// The platform's white space and line breaks (ASCII and the Unicode ones a text may carry).
size_t spaceAt(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // Returns how many bytes of white space start at i, or 0 for none: one for a space or a byte
  // from 0x09 to 0x0D, otherwise the length of a matching multi-byte sequence.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0"}) {
    if (is(seq)) return seq.size();
  }
  for (std::string_view seq : {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                               "\xE3\x80\x80"}) {
    if (is(seq)) return seq.size();
  }
  // The bound check keeps text[i + 2] inside the view when the input ends right after these two
  // bytes.
  if (is("\xE2\x80") && i + 2 < text.size()) {
    const unsigned char last = static_cast<unsigned char>(text[i + 2]);
    if (last >= 0x80 && last <= 0x8A) return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t n = spaceAt(text, start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // From the end: find the last position after which only white space follows.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = spaceAt(text, i);
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

// An unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<int64_t> number(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value stays at most 4294967295 * 10 + 9 and cannot overflow
    // int64_t; "4294967296" is refused, and the caller turns it into 0.
    if (value > 4'294'967'295) return std::nullopt;
  }
  return value;
}

}  // namespace

ParsedVersion parseVersionComponents(std::string_view text) {
  text = trimmed(text);
  // Everything from the first "-" on is dropped, so " 2.4-beta " parses as [2, 4]; a text starting
  // with "-" becomes empty and parses as [0] with valid false.
  text = text.substr(0, text.find('-'));
  ParsedVersion out;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // An empty piece counts as 0 but does not make the version valid: "1..x" gives [1, 0, 0] and
    // is valid only through the 1.
    const std::optional<int64_t> value = piece.empty() ? std::optional<int64_t>(0) : number(piece);
    if (!piece.empty() && value) out.valid = true;
    out.components.push_back(value.value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool isVersionGreater(std::string_view a, std::string_view b) {
  const ParsedVersion pa = parseVersionComponents(a);
  const ParsedVersion pb = parseVersionComponents(b);
  const size_t n = std::max(pa.components.size(), pb.components.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.components.size() ? pa.components[i] : 0;
    const int64_t y = i < pb.components.size() ? pb.components[i] : 0;
    // Missing positions read as 0, so "1.2.1" against "1.2" compares 1 with 0 at the third
    // position and returns true; equal texts fall through to false.
    if (x != y) return x > y;
  }
  return false;
}

bool VersionCompare::isNewer(std::string_view candidate, std::string_view than) {
  return isVersionGreater(candidate, than);
}

bool VersionCompare::isForcedUpdate(std::string_view current, std::string_view minimum) {
  // An invalid minimum such as "beta" returns false before any comparison with current.
  return parseVersionComponents(minimum).valid && isVersionGreater(minimum, current);
}

}  // namespace norvale::app::support
