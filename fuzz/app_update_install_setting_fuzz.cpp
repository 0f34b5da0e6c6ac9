// The privileged install step's setting file: whatever it holds, the step gets one absolute path
// without control characters, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/update_install_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::support;
  const auto installer = parseUpdateInstallSetting(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!installer) return 0;
  if (installer->empty() || installer->front() != '/') std::abort();
  for (unsigned char c : *installer) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
  if (parseUpdateInstallSetting("installer=" + *installer + "\n") != installer) std::abort();
  return 0;
}
