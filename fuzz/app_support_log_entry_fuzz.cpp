// Support-log lines are JSON read back from a file on disk. Decoding must be safe, and a decoded
// entry must encode to a line that decodes to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/support_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvale::app::support::SupportLogBuffer;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto entry = SupportLogBuffer::decodeEntry(line);
  if (!entry) return 0;
  const std::string encoded = SupportLogBuffer::encodeEntry(*entry);
  if (encoded.find('\n') != std::string::npos) std::abort();  // one entry, one line
  if (SupportLogBuffer::decodeEntry(encoded) != entry) std::abort();
  return 0;
}
