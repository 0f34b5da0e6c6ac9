// Keystore item files are read from disk, where another process (or a person) may have put
// anything. Reading must be safe and bounded, and an item that reads must write back to a text
// that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/keystore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const auto item = decode_keystore_item(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!item) return 0;
  const auto again = decode_keystore_item(encode_keystore_item(*item));
  if (!again || *again != *item) std::abort();
  return 0;
}
