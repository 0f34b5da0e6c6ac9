#include "utf8.h"

#include <cstdint>

namespace norvale::utf8 {

namespace {

// Decodes one well-formed sequence at `i`; returns its length and code point, or length 0 with
// `bad` set to the length of the maximal invalid subpart (at least 1).
struct Step {
  size_t len = 0;
  size_t bad = 0;
  char32_t cp = 0;
};

Step step(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) return {1, 0, b};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, 0};
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {0, j - i, 0};
    auto c = static_cast<uint8_t>(s[j]);
    uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) return {0, j - i, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {need + 1, 0, cp};
}

}  // namespace

bool valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Step st = step(bytes, i);
    if (st.len == 0) return false;
    i += st.len;
  }
  return true;
}

void append_lossy(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    Step st = step(bytes, i);
    if (st.len) {
      out.append(bytes.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += st.bad;
    }
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  append_lossy(out, bytes);
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// Length of the white-space character at i, or 0 when there is none.
size_t white_at(std::string_view s, size_t i) {
  Step st = step(s, i);
  return st.len && is_white_space(st.cp) ? st.len : 0;
}

// Length of the character (or invalid byte run) at i.
size_t char_len(std::string_view s, size_t i) {
  Step st = step(s, i);
  return st.len ? st.len : st.bad;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t w = white_at(text, i)) {
      i += w;
      continue;
    }
    size_t start = i;
    while (i < text.size() && !white_at(text, i)) i += char_len(text, i);
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t w = white_at(text, start);
    if (!w) break;
    start += w;
  }
  // Walk forward to find the end of the last non-white character.
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    size_t w = white_at(text, i);
    if (w) {
      i += w;
    } else {
      i += char_len(text, i);
      end = i;
    }
  }
  return text.substr(start, end - start);
}

}  // namespace norvale::utf8
