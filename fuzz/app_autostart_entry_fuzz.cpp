// Autostart entries are read from the user's folder, which other programs and the user edit.
// Reading one must be safe on any text, and an entry this program writes must read as enabled
// with its Exec line.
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
  (void)XdgAutostartLoginItem::entryExec(text);
  const std::string written = XdgAutostartLoginItem::entryText(std::string(text), {std::string(text)});
  if (!XdgAutostartLoginItem::entryEnabled(written)) std::abort();
  if (!XdgAutostartLoginItem::entryExec(written)) std::abort();
  return 0;
}
