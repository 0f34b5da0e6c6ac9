// The tunnel extension's replies to provider messages come from another process: the state name
// of "getExtensionState" and the event text of "getEvents". Reading them must be safe on any bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "menubar/extension_state.h"
#include "platform/tunnel_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app;
  const std::optional<platform::Bytes> reply = platform::Bytes(data, data + size);
  if (std::optional<std::string> text = platform::replyText(reply)) {
    if (auto state = menubar::ExtensionState::fromRawValue(*text)) {
      if (state->rawValue() != *text) __builtin_trap();
    }
  }
  return 0;
}
