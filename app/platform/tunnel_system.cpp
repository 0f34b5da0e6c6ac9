/*
 * Helpers around the tunnel interfaces: a mutex-guarded copy of a manager's configuration,
 * coroutine wrappers that turn completion callbacks into awaitable Tasks, a join that removes many
 * configurations in parallel, and UTF-8 checking for provider replies. Each wrapper hands the
 * system a callback that answers a OneShot, and the coroutine awaits that OneShot. Callbacks come
 * on a system thread, so any state they share is either the OneShot or guarded by a mutex.
 */
#include "platform/tunnel_system.h"

#include <algorithm>
#include <utility>

namespace norvale::app::platform {

bool TunnelConfiguration::onDemandArmed() const {
  // Example: enabled and on demand with rules [disconnect for any, connect for Wi-Fi] is not
  // armed; one connect rule matching any interface is required.
  return isEnabled && isOnDemandEnabled && std::any_of(onDemandRules.begin(), onDemandRules.end(), [](const OnDemandRule& r) {
           return r.action == OnDemandRule::Action::connect && r.interfaceTypeMatch == InterfaceTypeMatch::any;
         });
}

TunnelConfiguration TunnelManager::configuration() const {
  std::lock_guard lock(configMu_);
  return config_;
}

void TunnelManager::setConfiguration(TunnelConfiguration configuration) {
  std::lock_guard lock(configMu_);
  config_ = std::move(configuration);
}

// The change runs with configMu_ held; that mutex is not recursive, so calling configuration() or
// setConfiguration() on the same manager from inside it deadlocks.
void TunnelManager::edit(const std::function<void(TunnelConfiguration&)>& change) {
  std::lock_guard lock(configMu_);
  change(config_);
}

Task<LoadedManagers> loadAllManagers(std::shared_ptr<TunnelSystem> system) {
  OneShot<LoadedManagers> done;
  system->loadAllFromPreferences([done](std::vector<std::shared_ptr<TunnelManager>> managers,
                                        std::optional<PlatformError> error) {
    done.answer(LoadedManagers{std::move(managers), std::move(error)});
  });
  co_return co_await done;
}

namespace {

using ManagerOperation = void (TunnelManager::*)(TunnelManager::Completion);

// A pointer to member lets the load, save and remove wrappers share this one body.
Task<std::optional<PlatformError>> awaitManager(std::shared_ptr<TunnelManager> manager, ManagerOperation operation) {
  OneShot<std::optional<PlatformError>> done;
  ((*manager).*operation)([done](std::optional<PlatformError> error) { done.answer(std::move(error)); });
  co_return co_await done;
}

}  // namespace

Task<std::optional<PlatformError>> loadManager(std::shared_ptr<TunnelManager> manager) {
  return awaitManager(std::move(manager), &TunnelManager::loadFromPreferences);
}

Task<std::optional<PlatformError>> saveManager(std::shared_ptr<TunnelManager> manager) {
  return awaitManager(std::move(manager), &TunnelManager::saveToPreferences);
}

Task<std::optional<PlatformError>> removeManager(std::shared_ptr<TunnelManager> manager) {
  return awaitManager(std::move(manager), &TunnelManager::removeFromPreferences);
}

Task<std::vector<std::optional<PlatformError>>> removeManagersTogether(
    std::vector<std::shared_ptr<TunnelManager>> managers) {
  using Errors = std::vector<std::optional<PlatformError>>;
  // With no managers no callback would ever answer the join, so this returns at once.
  if (managers.empty()) co_return Errors{};
  struct Join {
    std::mutex mu;
    size_t remaining;
    Errors errors;
    OneShot<Errors> done;
  };
  // Shared ownership keeps the join alive for callbacks that arrive on system threads after this
  // loop has finished.
  auto join = std::make_shared<Join>();
  join->remaining = managers.size();
  join->errors.resize(managers.size());
  for (size_t i = 0; i < managers.size(); ++i) {
    // Each callback writes its own slot i, so errors stay in the managers' order even when answers
    // arrive out of order.
    managers[i]->removeFromPreferences([join, i](std::optional<PlatformError> error) {
      std::lock_guard lock(join->mu);
      join->errors[i] = std::move(error);
      // Under the mutex, the last answer resumes the await, e.g. with three managers remaining
      // goes 3, 2, 1, 0.
      if (--join->remaining == 0) join->done.answer(join->errors);
    });
  }
  co_return co_await join->done;
}

Bytes messageBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // Continuation bytes 0x80–0xBF and lead bytes 0xF8–0xFF cannot start a character.
      return false;
    }
    // A sequence cut off at the end of the text fails here.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // For example "\xC0\x80" decodes to cp 0, which is below 0x80 for a two-byte form and is
      // rejected.
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> replyText(const std::optional<Bytes>& reply) {
  if (!reply) return std::nullopt;
  std::string text(reply->begin(), reply->end());
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace norvale::app::platform
