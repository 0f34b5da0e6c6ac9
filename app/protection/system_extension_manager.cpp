/*
 * Turns system-extension requests into awaited Bool results, each bounded by a time limit.
 * activate registers a waiter under a fresh token, posts a time limit that answers only that
 * waiter, and submits a request whose delegate is the manager itself; its callbacks then answer
 * every waiter at once through answer. deactivate instead makes a DeactivationHandler the
 * request's delegate and shares one gate between the handler's completion and its own time limit,
 * whichever answers first. deactivationHandler_ keeps that handler alive until one of the two
 * clears it.
 */
#include "protection/system_extension_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "v2_constants.h"

namespace norvale::app::protection {

using platform::PlatformError;
using platform::ReplacementAction;
using platform::SystemExtensionProperties;
using platform::SystemExtensionRequest;

// The delegate of one deactivation request: reports its outcome once, whatever comes after.
class SystemExtensionManager::DeactivationHandler final : public platform::SystemExtensionRequestDelegate {
 public:
  DeactivationHandler(support::SupportLogBuffer& log, std::function<void(bool)> completion)
      : log_(log), completion_(std::move(completion)) {}

  ReplacementAction actionForReplacingExtension(const SystemExtensionRequest&, const SystemExtensionProperties&,
                                                const SystemExtensionProperties&) override {
    return ReplacementAction::replace;
  }
  void requestNeedsUserApproval(const SystemExtensionRequest&) override {
    log_.info("SysExt", "deactivation awaiting user approval");
  }
  void requestDidFinish(const SystemExtensionRequest&, int result) override {
    log_.info("SysExt", "deactivation finished (result " + std::to_string(result) + ")");
    // Any finish counts as success: the result code is only logged.
    finish(true);
  }
  void requestDidFail(const SystemExtensionRequest&, const PlatformError& error) override {
    // A missing extension answers true, the same as a finished removal, because nothing is left to
    // remove.
    if (error.domain == platform::systemExtensionErrorDomain &&
        error.code == platform::SystemExtensionErrorCode::extensionNotFound) {
      log_.info("SysExt", "deactivation: no extension installed");
      finish(true);
    } else {
      log_.warn("SysExt", "deactivation failed: " + error.localizedDescription);
      finish(false);
    }
  }

 private:
  void finish(bool ok) {
    // The completion runs at most once, so a later or repeated callback neither answers the gate
    // again nor posts a second cleanup.
    if (finished_) return;
    finished_ = true;
    completion_(ok);
  }

  support::SupportLogBuffer& log_;
  std::function<void(bool)> completion_;
  bool finished_ = false;
};

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::create(
    std::shared_ptr<platform::SystemExtensionService> service, std::shared_ptr<platform::UrlOpener> opener,
    support::SupportLogBuffer& log) {
  return std::shared_ptr<SystemExtensionManager>(new SystemExtensionManager(std::move(service), std::move(opener), log));
}

platform::Task<bool> SystemExtensionManager::activate() {
  platform::assert_main_actor("SystemExtensionManager.activate");
  // Both fields are reset by every call, so after overlapping calls they describe whatever
  // callback came last.
  needsUserApproval_ = false;
  lastError_.reset();
  platform::OneShot<bool> outcome;
  // Every waiting caller gets the first outcome: a caller replaced by a later one would wait forever.
  const uint64_t token = ++nextToken_;
  waiters_.push_back({token, outcome});
  std::weak_ptr<SystemExtensionManager> weak = weak_from_this();
  platform::main_loop().post_after(activationTimeout, [weak, token] {
    auto self = weak.lock();
    if (!self) return;
    // Only this call, if it still waits: a later call has a time limit of its own.
    auto mine = std::find_if(self->waiters_.begin(), self->waiters_.end(),
                             [token](const Waiter& w) { return w.token == token; });
    if (mine == self->waiters_.end()) return;
    // The outcome is taken out before erase, because the iterator is invalid afterwards.
    const platform::OneShot<bool> waiting = mine->outcome;
    self->waiters_.erase(mine);
    self->lastError_ = std::string(activationTimeoutText);
    // The "60s" in this text is written out by hand and matches activationTimeout only while that
    // constant stays 60.
    self->log_.error("SysExt", "activation timed out after 60s");
    waiting.answer(false);
  });
  auto request = std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Kind::activation,
                                                          std::string(V2Constants::extensionBundleId),
                                                          platform::main_loop());
  // The request holds the manager only through this weak pointer.
  request->delegate = weak;
  service_->submitRequest(std::move(request));
  // Resumed either by answer(), reached from any of the three delegate callbacks, or by this
  // call's own time limit.
  co_return co_await outcome;
}

void SystemExtensionManager::answer(bool value) {
  // The list is moved out and cleared before answering, so an activate started by a resumed caller
  // joins a fresh list rather than the one being walked.
  std::vector<Waiter> waiting = std::move(waiters_);
  waiters_.clear();
  for (const Waiter& w : waiting) w.outcome.answer(value);
}

ReplacementAction SystemExtensionManager::actionForReplacingExtension(const SystemExtensionRequest&,
                                                                      const SystemExtensionProperties&,
                                                                      const SystemExtensionProperties&) {
  return ReplacementAction::replace;
}

void SystemExtensionManager::requestNeedsUserApproval(const SystemExtensionRequest&) {
  platform::assert_main_actor("SystemExtensionManager.requestNeedsUserApproval");
  needsUserApproval_ = true;
  // Waiting calls get false at once; a finish reported after approval finds no waiters, so
  // answer(true) reaches nobody.
  answer(false);
}

void SystemExtensionManager::requestDidFinish(const SystemExtensionRequest&, int) {
  platform::assert_main_actor("SystemExtensionManager.requestDidFinish");
  answer(true);
}

void SystemExtensionManager::requestDidFail(const SystemExtensionRequest&, const PlatformError& error) {
  platform::assert_main_actor("SystemExtensionManager.requestDidFail");
  lastError_ = error.localizedDescription;
  answer(false);
}

platform::Task<bool> SystemExtensionManager::deactivate(double timeoutSeconds) {
  platform::assert_main_actor("SystemExtensionManager.deactivate");
  // std::isfinite also turns away NaN, which would slip past the `<= 0` test.
  if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0) co_return false;
  // The gate: answered once, by the request's outcome or by the time limit.
  platform::OneShot<bool> gate;
  std::weak_ptr<SystemExtensionManager> weak = weak_from_this();
  // The handler's completion needs the handler's own identity, known once it exists.
  auto handlerRef = std::make_shared<std::weak_ptr<DeactivationHandler>>();
  auto handler = std::make_shared<DeactivationHandler>(log_, [weak, handlerRef, gate](bool ok) {
    // The gate is answered first. Clearing the stored handler is posted to the main loop, so the
    // handler is not released from inside its own callback.
    gate.answer(ok);
    platform::main_loop().post([weak, handlerRef] {
      auto self = weak.lock();
      // Only this request's handler: a later deactivation's must keep receiving its callbacks.
      if (self && self->deactivationHandler_ && self->deactivationHandler_ == handlerRef->lock()) {
        self->deactivationHandler_.reset();
      }
    });
  });
  *handlerRef = handler;
  std::weak_ptr<DeactivationHandler> weakHandler = handler;
  // This strong reference keeps the handler alive while the request holds it only weakly.
  deactivationHandler_ = handler;
  auto request = std::make_shared<SystemExtensionRequest>(SystemExtensionRequest::Kind::deactivation,
                                                          std::string(V2Constants::extensionBundleId),
                                                          platform::main_loop());
  request->delegate = weakHandler;
  service_->submitRequest(std::move(request));

  // Seconds beyond a century are no limit anyone waits for; keep the conversion in range.
  const double bounded = std::min(timeoutSeconds, 100.0 * 365 * 86'400);
  const auto limit = std::chrono::duration_cast<platform::Nanos>(std::chrono::duration<double>(bounded));
  // Used only in the log message; the cast truncates, so 2.9 is logged as "2s".
  const auto wholeSeconds = static_cast<int64_t>(timeoutSeconds);
  platform::main_loop().post_after(limit, [weak, weakHandler, gate, wholeSeconds, this_log = &log_] {
    // If the request's outcome answered first, answer returns false and the time limit does
    // nothing.
    if (!gate.answer(false)) return;
    this_log->warn("SysExt", "deactivation timed out after " + std::to_string(wholeSeconds) +
                                 "s \u2014 the removal prompt was probably dismissed; leaving the app in place so it "
                                 "can be retried");
    auto self = weak.lock();
    auto h = weakHandler.lock();
    // This uses the same identity check as the completion, so a later deactivation's handler
    // survives.
    if (self && h && self->deactivationHandler_ == h) self->deactivationHandler_.reset();
  });
  co_return co_await gate;
}

void SystemExtensionManager::openExtensionSettings() {
  platform::assert_main_actor("SystemExtensionManager.openExtensionSettings");
  // The links are tried in order. An entry with no scheme before its colon is skipped, and the
  // loop stops at the first link the opener accepts. If none opens, nothing happens.
  for (std::string_view link : settingsLinks) {
    const size_t colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // not a URL
    if (opener_->open(link)) return;
  }
}

}  // namespace norvale::app::protection
