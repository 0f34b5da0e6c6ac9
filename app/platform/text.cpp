/*
 * Counts user-perceived characters with ICU's character break iterator, run over a UTF-8 UText
 * that reads the caller's bytes in place. The prefix is returned as a view into the input, and
 * truncated builds on it. Any ICU failure gives the whole text back rather than a cut.
 */
#include "platform/text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace norvale::app::platform {

namespace {

struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

}  // namespace

std::string_view prefixOfCharacters(std::string_view text, size_t count) {
  if (text.empty()) return text;
  // A count of zero gives an empty view at the start of the text, without calling ICU.
  if (count == 0) return text.substr(0, 0);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  // When ICU cannot be set up, the whole text is returned uncut.
  if (U_FAILURE(status)) return text;
  std::unique_ptr<UBreakIterator, BreakCloser> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_FAILURE(status)) return text;
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return text;
  int32_t end = ubrk_first(breaks.get());
  // Each ubrk_next advances one cluster. For example, "e" followed by U+0301 and then "x", with
  // count 1, ends at byte 3 and gives the accented e whole.
  for (size_t seen = 0; seen < count; ++seen) {
    const int32_t next = ubrk_next(breaks.get());
    // The text has fewer clusters than count, so it is returned whole.
    if (next == UBRK_DONE) return text;
    end = next;
  }
  // Boundaries over a UTF-8 UText are byte offsets.
  return text.substr(0, static_cast<size_t>(end));
}

std::string truncated(std::string_view text, size_t count, std::string_view suffix) {
  const std::string_view head = prefixOfCharacters(text, count);
  // Equal sizes mean nothing was cut, so no suffix is added.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += suffix;
  return out;
}

}  // namespace norvale::app::platform
