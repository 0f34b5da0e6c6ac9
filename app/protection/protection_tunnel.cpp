// ProtectionManager: the tunnel configurations, enabling protection and starting the tunnel.
#include <algorithm>

#include "protection/protection_manager.h"
#include "v2_constants.h"

namespace norvale::app::protection {

using namespace std::chrono_literals;
using menubar::ExtensionState;
using platform::PlatformError;
using platform::TunnelManager;
using platform::TunnelOptions;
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

ui::Alert extensionApprovalAlert() {
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = "Allow the Norvale network extension";
  alert.informativeText =
      "Norvale needs your permission to filter DNS and protect you.\n"
      "\n"
      "1. Click \u201cOpen System Settings\u201d below\n"
      "2. Under Login Items & Extensions (or Privacy & Security), click Allow for Norvale\n"
      "3. Return here and click Enable Protection again";
  alert.buttons = {"Open System Settings", "Later"};
  alert.activatesApplication = true;
  return alert;
}

}  // namespace

// ---- refreshing the configurations

platform::Task<std::shared_ptr<TunnelManager>> ProtectionManager::refreshManagers() {
  platform::assert_main_actor("ProtectionManager.refreshManagers");
  return refreshTask(weak_from_this());
}

platform::Task<std::shared_ptr<TunnelManager>> ProtectionManager::refreshTask(Weak weak) {
  std::shared_ptr<platform::TunnelSystem> tunnels;
  {
    auto self = weak.lock();
    if (!self) co_return nullptr;
    tunnels = self->deps_.tunnels;
  }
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
    std::optional<PlatformError> error = co_await platform::removeManager(other);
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

// ---- enabling

void ProtectionManager::enableProtection() {
  platform::assert_main_actor("ProtectionManager.enableProtection");
  if (removalUnderway) {
    // The uninstall removes the extension and the tunnel: neither is asked for again meanwhile.
    deps_.log->info("Protection", "DNS protection not started: uninstalling");
    return;
  }
  // A VPN connect under way keeps its time-out whatever starts DNS protection meanwhile (a
  // re-engage, a resume, a person): the connect ends by itself, as every connect does.
  suite().set(V2Constants::protectionIntentKey, true);
  tunnelFailing_ = false;  // a person's start: shown as connecting again
  isConnecting = true;
  errorMessage = std::nullopt;
  extensionState = ExtensionState::initializing;
  postStateChanged();
  platform::spawn(enableTask(weak_from_this()));
}

platform::Task<void> ProtectionManager::enableTask(Weak weak) {
  std::shared_ptr<SystemExtensionManager> extensions;
  {
    auto self = weak.lock();
    if (!self) co_return;
    extensions = self->deps_.systemExtensions;
  }
  const bool activated = co_await extensions->activate();
  if (!activated) {
    co_await handleActivationFailure(weak);
    co_return;
  }
  (void)co_await refreshTask(weak);
  co_await handleExtensionApproved(weak);
}

void ProtectionManager::failStart(std::optional<std::string> error, std::optional<std::string> status) {
  isConnecting = false;
  returningToDns = false;
  if (error) errorMessage = std::move(error);
  if (status) statusMessage = std::move(*status);
  extensionState = ExtensionState::error;
  // Observers of the bus (the status item) would otherwise keep showing "connecting".
  postStateChanged();
}

platform::Task<void> ProtectionManager::handleActivationFailure(Weak weak) {
  bool needsApproval = false;
  {
    auto self = weak.lock();
    if (!self) co_return;
    const SystemExtensionManager& extensions = *self->deps_.systemExtensions;
    self->isConnecting = false;
    needsApproval = extensions.needsUserApproval();
    if (needsApproval) {
      self->statusMessage = std::string(approvalStatusMessage);
      self->errorMessage = std::string(approvalErrorMessage);
    } else {
      self->statusMessage = std::string("Could not activate the network extension");
      self->errorMessage = extensions.lastError().value_or("System extension activation failed.");
    }
  }
  if (needsApproval) co_await showExtensionApprovalAlert(weak);
  auto self = weak.lock();
  if (!self) co_return;
  self->failStart(std::nullopt, std::nullopt);
}

platform::Task<void> ProtectionManager::showExtensionApprovalAlert(Weak weak) {
  std::shared_ptr<ui::AlertPresenter> alerts;
  {
    auto self = weak.lock();
    if (!self) co_return;
    alerts = self->deps_.alerts;
  }
  const ui::AlertResponse response = co_await alerts->present(extensionApprovalAlert());
  if (!response.isButton(0)) co_return;  // "Later", or closed
  if (auto self = weak.lock()) self->deps_.systemExtensions->openExtensionSettings();
}

platform::Task<void> ProtectionManager::handleExtensionApproved(Weak weak) {
  bool haveManager = false;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->suite().flag(V2Constants::protectionIntentKey) || self->removalUnderway) {
      // The user switched protection off while the activation ran (or the suite is unreadable), or
      // began the uninstall.
      self->deps_.log->info("Protection", self->removalUnderway
                                              ? "extension approved, but the uninstall began meanwhile"
                                              : "extension approved, but protection was disabled meanwhile");
      self->isConnecting = false;
      self->extensionState = ExtensionState::disabled;
      self->postStateChanged();
      co_return;
    }
    haveManager = self->tunnelManager != nullptr;
  }
  if (haveManager) {
    (void)co_await loadAndStartTask(weak, std::nullopt);
  } else {
    (void)co_await createTask(weak, std::nullopt);
  }
}

// ---- creating, loading and starting

void ProtectionManager::createTunnelManager(std::optional<TunnelOptions> options) {
  platform::assert_main_actor("ProtectionManager.createTunnelManager");
  platform::spawn([weak = weak_from_this(), options = std::move(options)]() -> platform::Task<void> {
    (void)co_await createTask(weak, options);
  });
}

void ProtectionManager::loadAndStartTunnel(std::optional<TunnelOptions> options) {
  platform::assert_main_actor("ProtectionManager.loadAndStartTunnel");
  platform::spawn([weak = weak_from_this(), options = std::move(options)]() -> platform::Task<void> {
    (void)co_await loadAndStartTask(weak, options);
  });
}

platform::Task<std::optional<std::string>> ProtectionManager::createTask(Weak weak,
                                                                         std::optional<TunnelOptions> options,
                                                                         Attempt attempt) {
  std::shared_ptr<TunnelManager> manager;
  {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    manager = self->deps_.tunnels->makeManager();
    const std::string provider = self->providerBundleID;
    manager->edit([&](platform::TunnelConfiguration& c) {
      c.localizedDescription = std::string(V2Constants::tunnelLocalizedDescription);
      c.protocolConfiguration =
          platform::TunnelProtocol{platform::TunnelProtocol::Kind::tunnelProvider, provider, "Norvale"};
      c.isEnabled = true;
    });
  }
  const std::optional<PlatformError> error = co_await platform::saveManager(manager);
  {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    if (error) {
      self->failStart(error->localizedDescription, "Failed: " + error->localizedDescription);
      co_return error->localizedDescription;
    }
    self->tunnelManager = manager;
  }
  co_return co_await loadAndStartTask(weak, std::move(options), std::move(attempt));
}

platform::Task<std::optional<std::string>> ProtectionManager::loadAndStartTask(Weak weak,
                                                                               std::optional<TunnelOptions> options,
                                                                               Attempt attempt) {
  std::shared_ptr<TunnelManager> manager;
  {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    manager = self->tunnelManager;
    if (!manager) {
      self->failStart(std::nullopt, std::string("Failed to create tunnel"));
      co_return std::string("Failed to create tunnel");
    }
  }
  std::optional<PlatformError> loadError = co_await platform::loadManager(manager);
  co_return co_await startTunnel(weak, std::move(loadError), std::move(manager), std::move(options),
                                 std::move(attempt));
}

platform::Task<std::optional<std::string>> ProtectionManager::startTunnel(Weak weak,
                                                                          std::optional<PlatformError> loadError,
                                                                          std::shared_ptr<TunnelManager> manager,
                                                                          std::optional<TunnelOptions> options,
                                                                          Attempt owner) {
  if (loadError) {
    if (auto self = weak.lock()) self->failStart(loadError->localizedDescription, std::nullopt);
    co_return loadError->localizedDescription;
  }
  const bool vpnStart = options.has_value();
  // A VPN attempt has asked for the tunnel (a connect right after a disconnect, the session's
  // redial): DNS protection started now, or its automatic-connect rule armed, would be left running
  // in the VPN's place.
  const auto vpnClaimsTunnel = [&weak, vpnStart] {
    auto self = weak.lock();
    if (!self || vpnStart || !self->vpnAttemptClaimsTunnel()) return false;
    self->deps_.log->info("Protection", "DNS protection not started: a VPN is being connected");
    self->vpnAttempt->heldBackDns = true;
    return true;
  };
  if (vpnClaimsTunnel()) co_return std::nullopt;
  TunnelOptions startOptions;
  if (!options) {
    // DNS protection: the system reconnects the tunnel on any network until the rule is disarmed.
    manager->edit([](platform::TunnelConfiguration& c) {
      c.onDemandRules = {platform::OnDemandRule{platform::OnDemandRule::Action::connect,
                                                platform::InterfaceTypeMatch::any}};
      c.isOnDemandEnabled = true;
      c.isEnabled = true;
    });
    (void)co_await platform::saveManager(manager);  // the start goes on even if the rule was not saved
  } else {
    startOptions = std::move(*options);
  }
  const std::string component = vpnStart ? "VPN" : "Protection";
  std::shared_ptr<platform::TunnelConnection> connection = manager->connection();
  std::optional<PlatformError> refused;
  bool changesTunnel = false;
  for (int attempt = 1;; ++attempt) {
    // A VPN start whose connect was cancelled while the configuration loaded, or while the tunnel
    // before it stopped, starts nothing; nor one whose attempt has ended or been overtaken.
    if (vpnStart && co_await platform::cancelled()) co_return std::nullopt;
    {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      if (owner && !self->owns(owner)) co_return std::nullopt;
      // Whatever asked for it before, nothing starts in the middle of the uninstall.
      if (self->removalUnderway) {
        self->deps_.log->info(component, "Tunnel not started: uninstalling");
        self->isConnecting = false;
        self->postStateChanged();
        co_return std::nullopt;
      }
      // DNS protection switched off while the tunnel before stopped.
      if (!vpnStart && attempt > 1 && !self->suite().flag(V2Constants::protectionIntentKey)) co_return std::nullopt;
      if (vpnClaimsTunnel()) co_return std::nullopt;
      startOptions.insert_or_assign(std::string(V2Constants::warningCaTrustedOptionKey),
                                    self->deps_.rootTrust->isTrustedLocally());
    }
    // A start leaves a tunnel that is up or coming up as it is.
    changesTunnel = !connection || !TunnelStatus::isUpOrComingUp(connection->status());
    refused = connection ? connection->startTunnel(startOptions)
                         : PlatformError{std::string(platform::tunnelErrorDomain),
                                         platform::TunnelErrorCode::configurationInvalid,
                                         "The VPN configuration is invalid."};
    // Refused while the tunnel before it still stops (a slow host): once more when it has stopped.
    const bool stillStopping = refused && connection && connection->status() == TunnelStatus::disconnecting;
    if (!stillStopping || attempt == 2) break;
    {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      self->deps_.log->warn(component, "Tunnel start refused (" + refused->localizedDescription +
                                           ") \u2014 starting again once the tunnel has stopped");
    }
    co_await waitForTunnelDownTask(weak, startRetryLimitSeconds);
  }
  auto self = weak.lock();
  if (!self) co_return std::nullopt;
  // The attempt's tunnel is started from here on; until this moment (its configuration still
  // loading too) DNS protection does not start in its place.
  if (!refused && owner) owner->tunnelStarted = true;
  if (refused) {
    self->deps_.log->error(component, "Tunnel start refused: " + refused->localizedDescription);
    self->failStart(refused->localizedDescription, "Failed: " + refused->localizedDescription);
    co_return refused->localizedDescription;
  }
  if (changesTunnel) {
    self->tunnelRunsVpn = vpnStart;
    self->startAwaitingUp_ = true;
    self->tunnelStopAsked = false;
    self->resolverAsked_ = false;
    self->tunnelProblem_.reset();
  }
  if (vpnStart) self->vpnReasonAsked_ = false;
  self->suite().set(V2Constants::DefaultsKeys::isProtected, true);
  // Connecting stays on: the projection of the starting tunnel ends it.
  self->installStatusObserver();
  // DNS protection over a tunnel that is up already (a resume after a VPN connect that never
  // restarted it): no status change will come to end connecting, so the projection runs now.
  if (!vpnStart && !changesTunnel) self->updateStatus();
  co_return std::nullopt;
}

}  // namespace norvale::app::protection
