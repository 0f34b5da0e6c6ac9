// "meta.json" may hold anything a crash, a disk fault or another program left there: the reader
// must take any bytes, and the record it yields must survive a save and a reload unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "identity/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::identity::store;
  IdentityMeta meta = decode_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string saved = encode_meta(meta);
  meta.schema_version = 1;  // always written as 1
  if (decode_meta(saved) != meta) __builtin_trap();
  if (encode_meta(decode_meta(saved)) != saved) __builtin_trap();
  return 0;
}
