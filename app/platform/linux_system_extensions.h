// System extensions on Linux, where the packet-tunnel extension is the tunnel host program that
// the Linux tunnel system runs.
//   activation    finished when the host program is there to run (an executable file); else
//                 failed with "extension not found".
//   deactivation  the host is stopped and every tunnel configuration removed
//                 (LinuxTunnelSystem::removeHostAndConfigurations, with `stopLimit`), on a thread
//                 of the service; finished with result 0, or failed with the reason. A program
//                 that is not installed changes nothing of this: what runs and is stored goes.
// Callbacks reach the request's delegate on the request's queue; a request whose delegate is
// gone by then is answered to nobody.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/linux_tunnel_system.h"
#include "platform/runtime.h"
#include "platform/system_extensions.h"

namespace norvale::app::platform {

class LinuxSystemExtensionService final : public SystemExtensionService {
 public:
  LinuxSystemExtensionService(std::filesystem::path hostProgram, std::shared_ptr<LinuxTunnelSystem> tunnels,
                              std::chrono::milliseconds stopLimit = std::chrono::seconds(10));
  // Waits for a deactivation under way (its answer still goes to the request's queue).
  ~LinuxSystemExtensionService() override = default;

  void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

 private:
  const std::filesystem::path hostProgram_;
  const std::shared_ptr<LinuxTunnelSystem> tunnels_;
  const std::chrono::milliseconds stopLimit_;
  // Last: destroyed (and drained) first.
  SerialQueue queue_{"platform.sysext"};
};

}  // namespace norvale::app::platform
