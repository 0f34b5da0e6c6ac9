/*
 * Posts and removes notifications through the platform center, keeps the authorization answer, and
 * builds the conflict texts and request identifiers. post checks the held de-duplication keys,
 * then the last authorization answer, before handing a request to the center. Both completion
 * handlers hop to the main loop and lock a weak pointer, so a manager destroyed meanwhile is
 * skipped. Only askForAuthorization sets requestInFlight_, and its completion alone sets
 * authorized_ and lastAuthorizationError_; every path into it checks requestInFlight_ first.
 */
#include "protection/notification_manager.h"

#include <cstdio>
#include <random>

#include "platform/runtime.h"

namespace norvale::app::protection {

namespace Notifications {

std::string conflictBody(std::string_view displayName) {
  return std::string(displayName) + " is running. Norvale stays on, but you may see conflicts \u2014 consider disabling one.";
}

// Example: "com.wireguard.macos" gives "conflict-com.wireguard.macos".
std::string conflictKey(std::string_view bundleIdentifier) { return "conflict-" + std::string(bundleIdentifier); }

}  // namespace Notifications

namespace {

// A random (version 4) UUID in upper case, as the platform names notification requests.
std::string newRequestIdentifier() {
  // One generator per thread, seeded once; a Mersenne Twister is not cryptographic, and here its
  // output only names requests.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint8_t bytes[16];
  // Two 64-bit draws fill the 16 bytes, lowest byte of each draw first.
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // Forces the UUID version nibble to 4 and the variant's top bits to binary 10; e.g. a drawn 0xA7
  // at byte 6 becomes 0x47, and 0xFF at byte 8 becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string quotedDebugForm(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::shared_ptr<NotificationManager> NotificationManager::create(std::shared_ptr<platform::UserNotificationCenter> center,
                                                                 support::SupportLogBuffer& log) {
  return std::shared_ptr<NotificationManager>(new NotificationManager(std::move(center), log));
}

void NotificationManager::post(std::string_view title, std::string_view body, std::optional<std::string> dedupeKey,
                               std::optional<std::string> identifier) {
  platform::assert_main_actor("NotificationManager.post");
  // Checked before authorization, so a duplicate post never prompts a new permission request.
  if (dedupeKey && lastSentKeys_.contains(*dedupeKey)) return;
  // Only an explicit denial suppresses: before the first answer authorized_ is none, and the post
  // still goes to the center.
  if (authorized_ == false) {
    std::string line = "suppressed " + quotedDebugForm(title) + " \u2014 not authorized";
    if (lastAuthorizationError_) line += " (" + *lastAuthorizationError_ + ")";
    log_.warn("Notify", line);
    if (!requestInFlight_) askForAuthorization();
    return;
  }
  // The key is held from now on, so that a second post made while this one is still on its way
  // (two conflicting programs found at once) is not shown as well; a refused post gives it back.
  if (dedupeKey) lastSentKeys_.insert(*dedupeKey);
  // A generated identifier is never returned to the caller, so remove() can reach only
  // notifications posted with an identifier the caller supplied.
  platform::UserNotificationRequest request{identifier ? *identifier : newRequestIdentifier(),
                                            {std::string(title), std::string(body), true}};
  std::weak_ptr<NotificationManager> weak = weak_from_this();
  center_->add(std::move(request), [weak, title = std::string(title), key = std::move(dedupeKey)](
                                       std::optional<platform::PlatformError> error) {
    platform::main_loop().post([weak, title, key, error] {
      auto self = weak.lock();
      if (!self) return;
      if (!error) return;
      self->log_.error("Notify", "post failed for " + quotedDebugForm(title) + ": " + error->localizedDescription);
      if (key) self->lastSentKeys_.erase(*key);
    });
  });
}

void NotificationManager::requestAuthorization() {
  platform::assert_main_actor("NotificationManager.requestAuthorization");
  if (!requestInFlight_) askForAuthorization();
}

void NotificationManager::requestAuthorizationIfNeeded() {
  platform::assert_main_actor("NotificationManager.requestAuthorizationIfNeeded");
  if (authorized_ != true) requestAuthorization();
}

void NotificationManager::askForAuthorization() {
  requestInFlight_ = true;
  std::weak_ptr<NotificationManager> weak = weak_from_this();
  center_->requestAuthorization(requestedOptions, [weak](bool granted, std::optional<platform::PlatformError> error) {
    platform::main_loop().post([weak, granted, error] {
      auto self = weak.lock();
      if (!self) return;
      self->requestInFlight_ = false;
      // granted is stored even when an error came with it, so a failed request leaves posts
      // suppressed until a later request is granted.
      self->authorized_ = granted;
      if (error) {
        self->lastAuthorizationError_ = error->description();
        self->log_.error("Notify", std::string("authorization failed (granted=") + (granted ? "true" : "false") +
                                       "): " + error->localizedDescription + " [" + error->description() + "]");
      } else {
        self->lastAuthorizationError_.reset();
        self->log_.info("Notify", granted ? "authorization granted" : "authorization denied by the user");
      }
    });
  });
}

void NotificationManager::remove(std::string_view identifier) {
  platform::assert_main_actor("NotificationManager.remove");
  const std::vector<std::string> ids{std::string(identifier)};
  center_->removeDeliveredNotifications(ids);
  center_->removePendingNotificationRequests(ids);
}

std::string NotificationManager::authorizationStatusText() const {
  if (!authorized_) return "not-determined";
  if (*authorized_) return "granted";
  return lastAuthorizationError_ ? "denied (" + *lastAuthorizationError_ + ")" : "denied";
}

}  // namespace norvale::app::protection
