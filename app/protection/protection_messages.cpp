// ProtectionManager: the messages to the tunnel extension.
//
// The application sends short UTF-8 texts to a running provider (only while its tunnel is
// connected): "getExtensionState" (the reply is one state name), "setWarningCaTrusted:" + "true" or
// "false", "identityRejected" (replies ignored) and "getEvents" (the reply is the extension's recent
// event lines). Start options carry "warningCaTrusted" (and "wgConfig" for the VPN). Both sides
// name their state changes "com.norvale.Norvale.stateChanged": the extension across processes,
// the manager in process.
#include "protection/protection_manager.h"
#include "v2_constants.h"

namespace norvale::app::protection {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void ProtectionManager::relayWarningCaTrust(bool trusted) {
  platform::assert_main_actor("ProtectionManager.relayWarningCaTrust");
  std::shared_ptr<platform::TunnelConnection> session = connectedSession();
  if (!session) return;
  const std::string message = std::string(V2Constants::ProviderMessageExt::setWarningCaTrustedPrefix) + boolText(trusted);
  if (auto error = session->sendProviderMessage(platform::messageBytes(message), nullptr)) {
    // The value stays unrelayed, so the next status change tries again.
    deps_.log->warn("RootCA", "warning-CA relay failed: " + error->localizedDescription);
    return;
  }
  lastRelayedWarningCaTrust = trusted;
  deps_.log->info("RootCA", "relayed warning-CA trust=" + boolText(trusted) + " to the extension");
}

void ProtectionManager::relayIdentityRejection() {
  platform::assert_main_actor("ProtectionManager.relayIdentityRejection");
  std::shared_ptr<platform::TunnelConnection> session = connectedSession();
  if (!session) return;
  if (auto error = session->sendProviderMessage(platform::messageBytes(V2Constants::ProviderMessageExt::identityRejected),
                                                nullptr)) {
    deps_.log->warn("Enroll", "identity-rejection relay failed: " + error->localizedDescription);
    return;
  }
  deps_.log->info("Enroll", "relayed certificate rejection to the extension's core");
}

void ProtectionManager::fetchExtensionEvents(std::function<void(std::string)> completion) {
  platform::assert_main_actor("ProtectionManager.fetchExtensionEvents");
  std::shared_ptr<platform::TunnelConnection> session = connectedSession();
  if (!session) return completion(std::string(noEventsRunningText));
  auto error = session->sendProviderMessage(platform::messageBytes(V2Constants::ProviderMessage::getEvents),
                                            [completion](std::optional<platform::Bytes> reply) {
                                              std::optional<std::string> text = platform::replyText(reply);
                                              completion(text && !text->empty() ? *text : std::string(noEventsText));
                                            });
  if (error) completion(std::string(eventsUnavailableText));
}

void ProtectionManager::notifySetupNeeded() {
  platform::assert_main_actor("ProtectionManager.notifySetupNeeded");
  if (deps_.notifications->authorized() != true) return;
  const platform::Date now = deps_.clocks->wall_now();
  platform::Preferences group = suite();
  if (std::optional<platform::Date> last = group.date(V2Constants::DefaultsKeys::awaitingSetupNotifiedAt)) {
    const auto age = now - *last;
    // A date in the future (a clock set back) does not hold the reminder back.
    if (age >= platform::Date::duration::zero() &&
        age < std::chrono::duration<double>(setupReminderIntervalSeconds)) {
      return;
    }
  }
  deps_.notifications->post(Notifications::setupReminder, std::nullopt,
                            std::string(Notifications::setupReminderIdentifier));
  group.set(V2Constants::DefaultsKeys::awaitingSetupNotifiedAt, now);
}

}  // namespace norvale::app::protection
