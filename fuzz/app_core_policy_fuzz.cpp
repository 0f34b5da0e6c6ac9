// The policy bridge reads the core's answers (texts that cross the binding) and the stored VPN
// session (a file of the shared container). Any text in either place must read safely: a step
// comes back only with a session written as JSON that reads back as an object-or-value again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core_policy.h"
#include "platform/clocks.h"
#include "platform/system_log.h"
#include "support/support_log.h"

namespace {

class NoSystemLog final : public norvale::app::platform::SystemLog {
 public:
  void write(std::string_view, std::string_view, std::string_view) override {}
};

// Refusals are logged: into a folder of its own, removed when the run ends.
struct LogFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("app_core_policy_fuzz-" + std::to_string(getpid()));
  ~LogFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using norvale::app::CorePolicy;
  using nlohmann::json;
  static LogFolder folder;
  static norvale::app::support::SupportLogBuffer log(folder.path, norvale::app::platform::system_clocks(),
                                                     std::make_shared<NoSystemLog>());
  const std::string text(reinterpret_cast<const char*>(data), size);
  const CorePolicy policy(log, [&](std::string_view, std::string_view) { return text; });

  (void)policy.call("update.decision", json::object());
  (void)policy.regionAllowed("eu-west-1");
  const CorePolicy::VpnSessionResult result = policy.vpnSessionStep("ladder", 0, json{{"kind", "tick"}}, text);
  if (const auto* step = std::get_if<CorePolicy::VpnSessionStep>(&result)) {
    if (json::parse(step->sessionJson, nullptr, false).is_discarded()) std::abort();
  }
  return 0;
}
