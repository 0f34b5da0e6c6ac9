// Small text operations the support report reads other programs' output with. Every one is a
// plain scan, linear in its input, safe for any bytes and callable from any thread.
//
//   trimmedBlanks(text)        without leading and trailing spaces and tabs.
//   trimmedWhitespace(text)    without leading and trailing white space and line breaks: the
//                              ASCII ones and the Unicode space and line separators (NBSP,
//                              U+2000-U+200A, U+2028, U+2029, U+3000, ...).
//   splitLines(text)           the pieces between line feeds, empty ones included; an empty text
//                              is one empty line.
//   containsIgnoringAsciiCase(text, part)
//                              `part` occurs in `text`, ASCII letters compared without case.
//   lastLines(lines, n)        the last n elements (all when fewer), in order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::support {

std::string_view trimmedBlanks(std::string_view text);
std::string_view trimmedWhitespace(std::string_view text);
std::vector<std::string_view> splitLines(std::string_view text);
bool containsIgnoringAsciiCase(std::string_view text, std::string_view part);

template <class T>
std::vector<T> lastLines(std::vector<T> lines, size_t n) {
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace norvale::app::support
