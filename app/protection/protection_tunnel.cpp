// ProtectionManager: loading the tunnel configurations, and re-engaging after a drop.
#include <algorithm>

#include "protection/protection_manager.h"
#include "v2_constants.h"

namespace norvale::app::protection {

using namespace std::chrono_literals;
using platform::TunnelManager;
namespace TunnelStatus = platform::TunnelStatus;

namespace {

int statusOf(const std::shared_ptr<TunnelManager>& manager) {
  std::shared_ptr<platform::TunnelConnection> connection = manager->connection();
  return connection ? connection->status() : TunnelStatus::invalid;
}

std::shared_ptr<TunnelManager> firstWhere(const std::vector<std::shared_ptr<TunnelManager>>& list,
                                          const std::function<bool(const std::shared_ptr<TunnelManager>&)>& test) {
  auto it = std::find_if(list.begin(), list.end(), test);
  return it == list.end() ? nullptr : *it;
}

}  // namespace

platform::Task<std::shared_ptr<TunnelManager>> ProtectionManager::refreshManagers() {
  platform::assert_main_actor("ProtectionManager.refreshManagers");
  // Every wait below may outlive the manager: look it up again after each one.
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  std::shared_ptr<platform::TunnelSystem> tunnels = deps_.tunnels;
  std::vector<std::shared_ptr<TunnelManager>> list;
  for (int load = 1;; ++load) {
    platform::LoadedManagers loaded = co_await platform::loadAllManagers(tunnels);
    list.clear();
    if (!loaded.error) {
      for (auto& manager : loaded.managers) {
        if (manager->configuration().isTunnelProvider()) list.push_back(std::move(manager));
      }
    }
    if (!list.empty() || load == 3) break;
    co_await platform::sleep(400ms);
  }

  std::shared_ptr<TunnelManager> choice =
      firstWhere(list, [](const auto& m) { return statusOf(m) == TunnelStatus::connected; });
  if (!choice) {
    choice = firstWhere(list, [](const auto& m) {
      const int s = statusOf(m);
      return s == TunnelStatus::connecting || s == TunnelStatus::reasserting;
    });
  }
  if (!choice) choice = firstWhere(list, [](const auto& m) { return m->configuration().isEnabled; });
  if (!choice && !list.empty()) choice = list.front();

  {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    self->tunnelManager = choice;
    if (choice) self->installStatusObserver();
    self->updateStatus();
  }

  for (const auto& other : list) {
    if (other == choice) continue;
    const std::string name = other->configuration().localizedDescription.value_or("?");
    std::optional<platform::PlatformError> error = co_await platform::removeManager(other);
    auto self = weak.lock();
    if (!self) co_return nullptr;
    if (error) {
      self->deps_.log->warn("Protection",
                            "failed to remove duplicate NE config " + name + ": " + error->localizedDescription);
    } else {
      self->deps_.log->info("Protection", "removed duplicate NE config " + name);
    }
  }
  co_return choice;
}

void ProtectionManager::reengage() {
  platform::assert_main_actor("ProtectionManager.reengage");
  // The gate follows the monotonic clock: a wall clock set back would hold re-engaging back.
  const double now = monotonicSeconds();
  if (nextReinvokeAllowedAt > now) return;
  const double wait = reinvokeBackoffSeconds;
  nextReinvokeAllowedAt = now + wait;
  reinvokeBackoffSeconds = std::min(60.0, 3 * wait);
  std::weak_ptr<ProtectionManager> weak = weak_from_this();
  platform::main_loop().post_after(std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(wait)),
                                   [weak] {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     if (self->suite().flag(V2Constants::protectionIntentKey) && !self->isProtected &&
                                         !self->isConnecting) {
                                       self->enableProtection();
                                     }
                                   });
}

void ProtectionManager::enableProtection() {
  platform::assert_main_actor("ProtectionManager.enableProtection");
  deps_.log->warn("Protection", "enabling protection is not available in this build");
}

}  // namespace norvale::app::protection
