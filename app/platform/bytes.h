// Byte strings and the two text forms the application writes them in.
//   hex      lower-case pairs of digits; reading takes either case and nothing else.
//   base64   the standard alphabet with "=" padding and no line breaks. Reading is strict, as
//            the platform's decoder without options is: a length that is a multiple of 4,
//            padding only at the end, no white space or other character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::platform {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> hex_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or values beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed part replaced by U+FFFD: what outside bytes become
// before they travel as text to a party that refuses anything but UTF-8.
std::string utf8_lossy(std::string_view text);

std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace norvale::app::platform
