// SystemExtensionManager: the application's only contact with system extensions. It asks the
// system to activate the packet-tunnel extension before protection is switched on and to remove
// it at uninstall, turning the request's delegate callbacks into one awaited Bool per call,
// bounded by a time limit, and keeps why an activation failed for the caller's messages.
//
//   activate()           true when the system reported the activation finished; false when the
//                        user must approve it (needsUserApproval), it failed (lastError), or 60 s
//                        passed (lastError holds the time-out text). The first outcome decides;
//                        later callbacks only change the two fields. Calls that overlap all wait
//                        for that same first outcome; each call's time limit answers that call
//                        alone, 60 s after it began.
//   deactivate(timeout)  true when the removal finished or no such extension is installed; false
//                        on failure or when `timeout` seconds passed first.
//   openExtensionSettings()  opens the first of the approval deep links the desktop accepts.
// Main-actor only; the requests call back on the main loop. Time limits hold the manager weakly:
// a manager that is gone ends them without effect.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_extensions.h"
#include "platform/task.h"
#include "platform/url_opener.h"
#include "support/support_log.h"

namespace norvale::app::protection {

class SystemExtensionManager final : public platform::SystemExtensionRequestDelegate,
                                     public std::enable_shared_from_this<SystemExtensionManager> {
 public:
  static constexpr std::chrono::seconds activationTimeout{60};
  static constexpr std::string_view activationTimeoutText =
      "The system did not respond to the extension activation request. Open System Settings > General > Login "
      "Items & Extensions > Network Extensions and make sure Norvale is allowed, then try again.";
  static constexpr std::array<std::string_view, 3> settingsLinks = {
      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension",
      "x-apple.systempreferences:com.apple.preference.security?Privacy",
  };

  static std::shared_ptr<SystemExtensionManager> create(std::shared_ptr<platform::SystemExtensionService> service,
                                                        std::shared_ptr<platform::UrlOpener> opener,
                                                        support::SupportLogBuffer& log);

  platform::Task<bool> activate();
  // `timeoutSeconds` is a finite positive number of seconds; anything else answers false at once
  // without a request.
  platform::Task<bool> deactivate(double timeoutSeconds);
  void openExtensionSettings();

  bool needsUserApproval() const { return needsUserApproval_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  // Activations waiting for their outcome.
  size_t waitingActivations() const { return waiters_.size(); }

  // The activation request's delegate.
  platform::ReplacementAction actionForReplacingExtension(const platform::SystemExtensionRequest& request,
                                                          const platform::SystemExtensionProperties& existing,
                                                          const platform::SystemExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const platform::SystemExtensionRequest& request) override;
  void requestDidFinish(const platform::SystemExtensionRequest& request, int result) override;
  void requestDidFail(const platform::SystemExtensionRequest& request, const platform::PlatformError& error) override;

 private:
  class DeactivationHandler;

  SystemExtensionManager(std::shared_ptr<platform::SystemExtensionService> service,
                         std::shared_ptr<platform::UrlOpener> opener, support::SupportLogBuffer& log)
      : service_(std::move(service)), opener_(std::move(opener)), log_(log) {}
  void answer(bool value);

  std::shared_ptr<platform::SystemExtensionService> service_;
  std::shared_ptr<platform::UrlOpener> opener_;
  support::SupportLogBuffer& log_;
  bool needsUserApproval_ = false;
  std::optional<std::string> lastError_;
  struct Waiter {
    uint64_t token;  // the call's own, so that its time limit answers it alone
    platform::OneShot<bool> outcome;
  };
  std::vector<Waiter> waiters_;
  uint64_t nextToken_ = 0;
  std::shared_ptr<DeactivationHandler> deactivationHandler_;
};

}  // namespace norvale::app::protection
