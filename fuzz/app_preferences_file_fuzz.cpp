// Preference files are read from disk, where another process or a person may have written
// anything. Reading must be safe and bounded, and whatever reads must write back to a text that
// reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = decode_preferences_file(text);
  if (!entries) return 0;
  const auto again = decode_preferences_file(encode_preferences_file(*entries));
  if (!again || *again != *entries) std::abort();
  return 0;
}
