/*
 * Text helpers for the report's scanners: trimming blanks, or all white space including the
 * Unicode spaces in their UTF-8 forms, splitting text at newlines, and an ASCII case-insensitive
 * substring test. Every result is a view into the caller's text, so it is valid only as long as
 * that text is.
 */
#include "support/report_text.h"

#include <algorithm>
#include <array>

namespace norvale::app::support {

namespace {

// Only space and tab count, so trimmedBlanks leaves a trailing '\r' or other control character in
// place.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The UTF-8 forms of the Unicode white space and line breaks beyond ASCII.
constexpr std::array<std::string_view, 19> unicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the white space character that starts (front) or ends (back) the text; 0 for none.
size_t spaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return, so a
  // CRLF line's '\r' is trimmed.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view s : unicodeSpaces) {
    if (text.starts_with(s)) return s.size();
  }
  return 0;
}

size_t spaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view s : unicodeSpaces) {
    if (text.ends_with(s)) return s.size();
  }
  return 0;
}

}  // namespace

std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Each loop strips one character per pass until neither end starts a space, e.g. "\xC2\xA0 a \r"
// becomes "a".
std::string_view trimmedWhitespace(std::string_view text) {
  while (size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

// "a\n\nb\n" gives "a", "", "b", "": a final newline yields a trailing empty line, empty text
// yields one empty line, and '\r' stays in each line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool containsIgnoringAsciiCase(std::string_view text, std::string_view part) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only A to Z are folded, so other bytes must match exactly; an empty part always counts as
  // found.
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end() ||
         part.empty();
}

}  // namespace norvale::app::support
