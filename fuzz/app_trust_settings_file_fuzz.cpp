// Trust-settings files are read from disk. Reading must be safe and bounded, and a record that
// reads must write back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/trust_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const auto record = decode_trust_settings_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  const auto again = decode_trust_settings_file(encode_trust_settings_file(*record));
  if (!again || *again != *record) std::abort();
  return 0;
}
