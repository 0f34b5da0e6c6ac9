/*
 * Plays the system side of extension requests. submitRequest records the request and copies the
 * script of its kind under the mutex, then schedules each callback on the system thread; deliver
 * passes it on to the request's queue, where the delegate is looked up and called. Both hops hold
 * the service weakly: a callback still waiting for its delay is dropped once the service is gone,
 * while one already on the request's queue still reaches the delegate without being recorded.
 */
#include "platform/system_extensions.h"

#include <utility>

namespace norvale::app::platform {

std::shared_ptr<ScriptedSystemExtensionService> ScriptedSystemExtensionService::create() {
  return std::shared_ptr<ScriptedSystemExtensionService>(new ScriptedSystemExtensionService());
}

void ScriptedSystemExtensionService::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
  // The copy is taken under the lock, so a later scriptActivation or scriptDeactivation affects
  // only requests submitted after it; scheduling happens outside the lock.
  std::vector<Callback> script;
  {
    std::lock_guard lock(mu_);
    submitted_.push_back(Submitted{request->kind(), request->identifier()});
    script = request->kind() == SystemExtensionRequest::Kind::activation ? activation_ : deactivation_;
  }
  // Delays add up: callbacks with after of 1 s and 2 s arrive 1 s and 3 s after submission.
  Nanos at{0};
  for (const Callback& callback : script) {
    at += callback.after;
    system_.deliver_after(at, [weak = weak_from_this(), request, callback] {
      if (auto self = weak.lock()) self->deliver(request, callback);
    });
  }
}

// On the system thread: the callback goes to the request's queue, where the delegate is looked up.
void ScriptedSystemExtensionService::deliver(const std::shared_ptr<SystemExtensionRequest>& request,
                                             const Callback& callback) {
  request->queue().post([weak = weak_from_this(), request, callback] {
    auto self = weak.lock();
    std::shared_ptr<SystemExtensionRequestDelegate> delegate = request->delegate.lock();
    if (!delegate) {
      // A delegate found gone is counted as orphaned, but only while the service still exists.
      if (self) {
        std::lock_guard lock(self->mu_);
        ++self->orphaned_;
      }
      return;
    }
    switch (callback.kind) {
      case Callback::Kind::replacementQuestion: {
        // The question always offers version 1 ("1.0") against version 2 ("2.0") of the same
        // identifier.
        const SystemExtensionProperties existing{request->identifier(), "1", "1.0"};
        const SystemExtensionProperties replacement{request->identifier(), "2", "2.0"};
        const ReplacementAction answer = delegate->actionForReplacingExtension(*request, existing, replacement);
        if (self) {
          std::lock_guard lock(self->mu_);
          self->answers_.push_back(answer);
        }
        break;
      }
      case Callback::Kind::needsApproval:
        delegate->requestNeedsUserApproval(*request);
        break;
      case Callback::Kind::finish:
        delegate->requestDidFinish(*request, callback.result);
        break;
      case Callback::Kind::fail:
        delegate->requestDidFail(*request, callback.error);
        break;
    }
  });
}

void ScriptedSystemExtensionService::scriptActivation(std::vector<Callback> callbacks) {
  std::lock_guard lock(mu_);
  activation_ = std::move(callbacks);
}

void ScriptedSystemExtensionService::scriptDeactivation(std::vector<Callback> callbacks) {
  std::lock_guard lock(mu_);
  deactivation_ = std::move(callbacks);
}

std::vector<ScriptedSystemExtensionService::Submitted> ScriptedSystemExtensionService::submitted() const {
  std::lock_guard lock(mu_);
  return submitted_;
}

std::vector<ReplacementAction> ScriptedSystemExtensionService::replacementAnswers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

size_t ScriptedSystemExtensionService::orphanedCallbacks() const {
  std::lock_guard lock(mu_);
  return orphaned_;
}

}  // namespace norvale::app::platform
