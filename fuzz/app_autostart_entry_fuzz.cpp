// Autostart entries are read from the user's folder, which other programs and the user edit.
// Reading one must be safe on any text, and an entry this program writes must read as enabled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/login_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvale::app::platform::XdgAutostartLoginItem;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)XdgAutostartLoginItem::entryEnabled(text);
  if (!XdgAutostartLoginItem::entryEnabled(XdgAutostartLoginItem::entryText(std::string(text)))) std::abort();
  return 0;
}
