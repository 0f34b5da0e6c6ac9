// System extensions: requests to activate or deactivate the packet-tunnel extension, answered
// through a delegate on the queue the request names. As the platform does, a request holds its
// delegate weakly: whoever submits it keeps the delegate alive until it has its answer.
//
// ScriptedSystemExtensionService plays the system: each submitted request follows the script of
// its kind — a list of callbacks (a replacement question, approval needed, finished with a
// result, failed with an error) at delays of the main loop's clock; an empty script is silence.
// Callbacks leave its system thread and reach the delegate on the request's queue. On Linux the
// "extension" is the tunnel host program; until it is installed by a package, the stand-in runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"
#include "platform/system_thread.h"

namespace norvale::app::platform {

inline constexpr std::string_view systemExtensionErrorDomain = "SystemExtensionErrorDomain";
namespace SystemExtensionErrorCode {
inline constexpr int unknown = 1;
inline constexpr int missingEntitlement = 2;
inline constexpr int unsupportedParentBundleLocation = 3;
inline constexpr int extensionNotFound = 4;
inline constexpr int requestCanceled = 11;
}  // namespace SystemExtensionErrorCode

enum class ReplacementAction { cancel = 0, replace = 1 };

// Raw numbers of a finished request.
namespace SystemExtensionResult {
inline constexpr int completed = 0;
inline constexpr int willCompleteAfterReboot = 1;
}  // namespace SystemExtensionResult

struct SystemExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
};

class SystemExtensionRequest;

class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(const SystemExtensionRequest& request,
                                                        const SystemExtensionProperties& existing,
                                                        const SystemExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
  virtual void requestDidFinish(const SystemExtensionRequest& request, int result) = 0;
  virtual void requestDidFail(const SystemExtensionRequest& request, const PlatformError& error) = 0;
};

class SystemExtensionRequest {
 public:
  enum class Kind { activation, deactivation };

  // `queue` (the main loop, for the application) must outlive the request.
  SystemExtensionRequest(Kind kind, std::string identifier, Executor& queue)
      : kind_(kind), identifier_(std::move(identifier)), queue_(&queue) {}

  Kind kind() const { return kind_; }
  const std::string& identifier() const { return identifier_; }
  Executor& queue() const { return *queue_; }
  // Held weakly.
  std::weak_ptr<SystemExtensionRequestDelegate> delegate;

 private:
  Kind kind_;
  std::string identifier_;
  Executor* queue_;
};

class SystemExtensionService {
 public:
  virtual ~SystemExtensionService() = default;
  virtual void submitRequest(std::shared_ptr<SystemExtensionRequest> request) = 0;
};

class ScriptedSystemExtensionService final : public SystemExtensionService,
                                             public std::enable_shared_from_this<ScriptedSystemExtensionService> {
 public:
  struct Callback {
    enum class Kind { replacementQuestion, needsApproval, finish, fail };
    Kind kind;
    Nanos after{0};  // after the callback before (the first: after submission)
    int result = SystemExtensionResult::completed;
    PlatformError error;

    static Callback replacementQuestion(Nanos after = Nanos{0}) { return {Kind::replacementQuestion, after, 0, {}}; }
    static Callback needsApproval(Nanos after = Nanos{0}) { return {Kind::needsApproval, after, 0, {}}; }
    static Callback finish(int result, Nanos after = Nanos{0}) { return {Kind::finish, after, result, {}}; }
    static Callback fail(PlatformError error, Nanos after = Nanos{0}) {
      return {Kind::fail, after, 0, std::move(error)};
    }
  };
  struct Submitted {
    SystemExtensionRequest::Kind kind;
    std::string identifier;
  };

  static std::shared_ptr<ScriptedSystemExtensionService> create();

  void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

  // Scripts for requests submitted from now on (default: silence).
  void scriptActivation(std::vector<Callback> callbacks);
  void scriptDeactivation(std::vector<Callback> callbacks);

  std::vector<Submitted> submitted() const;
  std::vector<ReplacementAction> replacementAnswers() const;
  // A delivered callback that found its delegate gone.
  size_t orphanedCallbacks() const;

 private:
  ScriptedSystemExtensionService() = default;
  void deliver(const std::shared_ptr<SystemExtensionRequest>& request, const Callback& callback);

  SystemThread system_{"platform.sysext"};
  mutable std::mutex mu_;
  std::vector<Callback> activation_;
  std::vector<Callback> deactivation_;
  std::vector<Submitted> submitted_;
  std::vector<ReplacementAction> answers_;
  size_t orphaned_ = 0;
};

}  // namespace norvale::app::platform
