// The enrollment throttle file is read from the shared container. Any text must read safely as
// a map of numbers (or as empty), and a map that reads must write back to a text that reads the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/enroll_throttle_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvale::app::identity::EnrollThrottleStore;
  const auto stamps = EnrollThrottleStore::decodeFile(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto text = EnrollThrottleStore::encodeFile(stamps);
  if (!text) return 0;  // a value JSON cannot hold (1e999 reads as infinity)
  if (EnrollThrottleStore::decodeFile(*text) != stamps) std::abort();
  return 0;
}
