/*
 * Encodes and decodes hex and base64, checks and repairs UTF-8, and wipes memory. The hex and
 * base64 readers return nullopt for any malformed input rather than a partial result. The hex
 * routines are templates, so plain and secret buffers share one loop and the secret variants build
 * straight into wiping storage. utf8_sequence is the one UTF-8 classifier behind both the
 * validator and the lossy repair.
 */
#include "platform/bytes.h"

#include <openssl/crypto.h>

#include <array>

namespace norvale::app::platform {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte outside the alphabet maps to -1, '=' included, which is how the decoder rejects
// padding in the wrong place; the table is built at compile time.
constexpr std::array<int8_t, 256> base64_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> kBase64Values = base64_table();

// Length of the well-formed sequence at s[i]; 0 when there is none, with `bad` the length of
// the maximal ill-formed part there (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto lead = static_cast<uint8_t>(s[i]);
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t low = 0x80, high = 0xBF;  // the second byte's range; later ones are 0x80..0xBF
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    const size_t at = i + k;
    const auto c = at < s.size() ? static_cast<uint8_t>(s[at]) : uint8_t{0};
    // A byte missing at the end of the text counts as a bad continuation, so `bad` covers the lead
    // plus the continuations accepted so far: bytes E2 82 at the end give bad = 2 and one
    // replacement, while E0 80 fails at k = 1 (0x80 is below 0xA0), giving bad = 1, and the 0x80
    // is then judged on its own.
    if (at >= s.size() || c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

template <class Text>
Text hex_encode_as(std::span<const uint8_t> bytes) {
  Text out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first, in lower case: 0xAB becomes "ab".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

template <class Out>
std::optional<Out> hex_decode_as(std::string_view text) {
  // An odd length cannot be whole pairs, so nothing is decoded; a non-hex digit anywhere likewise
  // discards the whole result.
  if (text.size() % 2 != 0) return std::nullopt;
  Out out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

void secure_wipe(void* data, size_t size) {
  // Null or zero-sized calls do nothing, so WipingAllocator can pass any deallocation through
  // here.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

std::string hex_encode(std::span<const uint8_t> bytes) { return hex_encode_as<std::string>(bytes); }
SecretText hex_encode_secret(std::span<const uint8_t> bytes) { return hex_encode_as<SecretText>(bytes); }
std::optional<Bytes> hex_decode(std::string_view text) { return hex_decode_as<Bytes>(text); }
std::optional<SecretBytes> hex_decode_secret(std::string_view text) { return hex_decode_as<SecretBytes>(text); }

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(s, i, bad);
    // Stops at the first ill-formed sequence; an empty text is valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    if (const size_t n = utf8_sequence(text, i, bad)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skipping `bad` bytes gives one U+FFFD per maximal ill-formed part, not one per byte.
      i += bad;
    }
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Alphabet[(v >> shift) & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  // A tail of 1 or 2 bytes is zero-filled and padded: "Ma" gives v = 0x4D6100, the indexes 19, 22
  // and 4, so "TWE=".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 0x3F]);
    out.push_back(kBase64Alphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t padding = 0;
    // Padding is recognised only in the last group; an '=' anywhere else reaches the table lookup
    // below and fails.
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int8_t digit = 0;
      if (j < 4 - padding) {
        digit = kBase64Values[static_cast<uint8_t>(text[i + j])];
        if (digit < 0) return std::nullopt;  // also "=" anywhere but the padding
      }
      // Padded positions shift in zero bits: "TWE=" gives v = 0x4D6100, and with padding 1 only
      // the bytes 0x4D and 0x61 are kept.
      v = v << 6 | static_cast<uint32_t>(digit);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace norvale::app::platform
