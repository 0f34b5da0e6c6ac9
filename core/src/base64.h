// Base64 with the standard alphabet and padding (RFC 4648, section 4). Encoding always pads;
// decoding accepts only the canonical form of some byte string: a length that is a multiple of
// four, padding only at the end and only as much as the last group needs, no white space or
// line breaks, and zero bits where the last character carries more bits than the data needs.
// So every text decodes to at most one byte string and encodes back to itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvale/types.h"

namespace norvale::base64 {

std::string encode(std::span<const uint8_t> bytes);

// Nothing when the text is not canonical base64. The empty text is the empty byte string.
std::optional<Bytes> decode(std::string_view text);

}  // namespace norvale::base64
