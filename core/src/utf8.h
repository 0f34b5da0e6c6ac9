// UTF-8 helpers for text that comes from outside: strict validation, lossy decoding (each
// maximal invalid subpart becomes one U+FFFD), and Unicode white space (the White_Space
// property) for splitting and trimming. Bytes that are not valid UTF-8 never count as white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvale::utf8 {

bool valid(std::string_view bytes);
// Appends the decoded text of `bytes` to `out`, replacing invalid sequences with U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
std::string decode_lossy(std::string_view bytes);
bool is_white_space(char32_t cp);
// The non-empty runs of the text between white space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace norvale::utf8
