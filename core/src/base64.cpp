/*
 * Turns bytes into padded base64 and reads back only canonical text. Encoding packs each three
 * bytes into 24 bits and splits them into four 6-bit alphabet indexes. Decoding maps characters
 * back through a 256-entry table that is built at compile time from the same alphabet.
 */
#include "base64.h"

#include <array>

namespace norvale::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Any byte outside the alphabet, '=' included, keeps this mark; real values run only from 0 to 63.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_values() {
  std::array<uint8_t, 256> v{};
  v.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return v;
}

constexpr std::array<uint8_t, 256> kValues = make_values();

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes gives four characters: 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // A non-empty text here has at least four characters, so text[size-2] exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    const size_t chars = last ? 4 - pad : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t v = 0;
      if (k < chars) {
        v = kValues[static_cast<uint8_t>(text[g + k])];
        if (v == kInvalid) return std::nullopt;  // also a '=' before the padding
      }
      // Padding slots shift in zeros, so the group still fills 24 bits and its bytes sit at shifts
      // 16, 8 and 0.
      n = (n << 6) | v;
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    // Two characters give one byte, three give two, and four give three.
    if (chars >= 3) out.push_back(static_cast<uint8_t>(n >> 8));
    if (chars == 4) out.push_back(static_cast<uint8_t>(n));
    // The bits past the data must be zero, or two texts would decode to the same bytes.
    if ((chars == 2 && (n & 0xFFFF) != 0) || (chars == 3 && (n & 0xFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace norvale::base64
