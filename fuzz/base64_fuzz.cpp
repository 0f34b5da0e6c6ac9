// Base64 texts come from outside (DNS answers handed back by a shell, C-interface buffers).
// Decoding must take any bytes, and only the canonical text of some bytes may decode; encoding
// any bytes must give a text that decodes back to them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = norvale::base64::decode(text)) {
    if (norvale::base64::encode(*decoded) != text) __builtin_trap();
  }
  const std::span<const uint8_t> raw(data, size);
  const auto back = norvale::base64::decode(norvale::base64::encode(raw));
  if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) __builtin_trap();
  return 0;
}
