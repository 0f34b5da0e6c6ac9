/*
 * Answers system-extension requests for the Linux tunnel host. An activation is answered at once,
 * from a check that the host program is there and may be run. A deactivation is handed to the
 * service's own queue, where the tunnel system stops the host within stopLimit_ and deletes the
 * stored configurations. Either outcome goes out through answer(), which posts to the request's
 * queue and reaches the delegate only if it still exists then.
 */
#include "platform/linux_system_extensions.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

namespace norvale::app::platform {

namespace {

PlatformError extensionError(int code, std::string text) {
  return PlatformError{std::string(systemExtensionErrorDomain), code, std::move(text)};
}

// On the request's queue: the delegate's answer, when it still waits.
void answer(const std::shared_ptr<SystemExtensionRequest>& request, std::optional<PlatformError> failure) {
  // The lambda holds the request by shared pointer, so the request lives until delivery. The
  // delegate is held weakly and locked only on the request's queue, so a delegate released in the
  // meantime gets no callback.
  request->queue().post([request, failure = std::move(failure)] {
    const std::shared_ptr<SystemExtensionRequestDelegate> delegate = request->delegate.lock();
    if (!delegate) return;
    if (failure) {
      delegate->requestDidFail(*request, *failure);
    } else {
      delegate->requestDidFinish(*request, SystemExtensionResult::completed);
    }
  });
}

}  // namespace

LinuxSystemExtensionService::LinuxSystemExtensionService(std::filesystem::path hostProgram,
                                                         std::shared_ptr<LinuxTunnelSystem> tunnels,
                                                         std::chrono::milliseconds stopLimit)
    : hostProgram_(std::move(hostProgram)), tunnels_(std::move(tunnels)), stopLimit_(stopLimit) {}

void LinuxSystemExtensionService::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
  if (request->kind() == SystemExtensionRequest::Kind::activation) {
    std::error_code ec;
    // Both checks must pass. A directory fails is_regular_file even with execute permission, and a
    // regular file without execute permission fails access(X_OK). An error from the filesystem
    // query counts as absent.
    const bool present =
        std::filesystem::is_regular_file(hostProgram_, ec) && ::access(hostProgram_.c_str(), X_OK) == 0;
    answer(request, present ? std::nullopt
                            : std::optional(extensionError(SystemExtensionErrorCode::extensionNotFound,
                                                           "The tunnel host program is missing: " +
                                                               hostProgram_.string())));
    return;
  }
  // Stopping the host waits for it: on the service's thread, never the caller's.
  queue_.post([this, request] {
    const std::optional<std::string> problem = tunnels_->removeHostAndConfigurations(stopLimit_);
    answer(request, problem ? std::optional(extensionError(SystemExtensionErrorCode::unknown,
                                                           "The tunnel host could not be removed: " + *problem))
                            : std::nullopt);
  });
}

}  // namespace norvale::app::platform
