// The certificate window shows two stored texts that came from the enrollment server: the
// serial, cut to 20 user-perceived characters, and the expiry, read as an internet date-time.
// Neither may crash, and a cut is always a prefix that ends on a character boundary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dates.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t count = size == 0 ? 0 : data[0] % 32;
  const std::string_view head = prefixOfCharacters(text, count);
  if (head.data() != text.data() || head.size() > text.size()) std::abort();
  // Taking as many characters again from what is left never splits what the first cut kept.
  if (prefixOfCharacters(head, count).size() != head.size()) std::abort();
  const std::string shown = truncated(text, 20, "\u2026");
  if (shown != text && !shown.ends_with("\u2026")) std::abort();
  if (const auto date = parseInternetDateTime(text)) {
    if (size != 20 && size != 25) std::abort();
  }
  return 0;
}
