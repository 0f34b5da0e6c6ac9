// Text as a person sees it: user-perceived characters (extended grapheme clusters, the unit a
// text field or a truncation counts), found with ICU's character break rules.
//
//   prefixOfCharacters(text, n)  the first n user-perceived characters of a UTF-8 text, as a
//                                view of its bytes; the whole text when it has n or fewer. A cut
//                                never falls inside a UTF-8 sequence or a cluster (a flag, an
//                                emoji with its modifiers, a letter with its accents). Bytes that
//                                are not UTF-8 count one character per malformed sequence.
//   truncated(text, n, suffix)   the text whole when it has at most n characters, else its first
//                                n characters followed by `suffix`.
// Safe for any bytes; callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvale::app::platform {

std::string_view prefixOfCharacters(std::string_view text, size_t count);
std::string truncated(std::string_view text, size_t count, std::string_view suffix);

}  // namespace norvale::app::platform
