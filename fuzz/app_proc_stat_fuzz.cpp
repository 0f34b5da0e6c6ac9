// /proc/<pid>/stat lines carry a command name another user chose (spaces, parentheses, digits).
// Parsing the start time and the boot time must be safe on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_proc_stat_start_ticks(text);
  (void)parse_proc_stat_boot_time(text);
  return 0;
}
