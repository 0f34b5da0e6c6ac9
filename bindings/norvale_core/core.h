// The application's surface of the core binding (module NorvaleCore): the class Core, a handle
// to one core object; the free function corePolicy; and the callback protocol ShellDelegate,
// through which the core calls the application back.
//
// Failures: no operation here reports an error. Whatever goes wrong at the binding's boundary
// (a failed call status, bytes that do not decode, mismatched sides) is a programming error
// and stops the process with its text.
//
// Threads: operations may be called from any thread, also on one Core at once. Delegate methods
// run on whatever core thread calls them (the caller's inside a core call, the core's driver,
// its I/O workers), concurrently; those the core makes while holding its lock (all but sign_tls
// and the identity ones) must not call back into the core. A resolve's completion runs on the
// binding's own background thread, never on a core thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvale_core/codec.h"
#include "norvale_core/handle_map.h"
#include "norvale_core/records.h"

namespace norvale::bindings {

// The callbacks, in the core's slot order. A delegate answers every call; refusals are results
// (empty bytes, false, nullopt). An exception thrown out of a method is treated as a broken
// callback and stops the process.
class ShellDelegate {
 public:
  virtual ~ShellDelegate() = default;
  virtual void writePacket(Bytes packet) = 0;
  virtual bool protectSocket(int32_t fd) = 0;
  virtual Bytes signTls(Bytes message, SigScheme scheme) = 0;
  virtual void requestRevalidation(std::string reason) = 0;
  virtual void rebuildTun() = 0;
  virtual void restartService() = 0;
  virtual void applyState(ProtectionState state) = 0;
  virtual void emitEvent(TelemetryEvent event) = 0;
  virtual void persist(std::string key, Bytes value) = 0;
  virtual std::optional<Bytes> load(std::string key) = 0;
  virtual Bytes generateKeypair() = 0;
  virtual bool installIdentity(Bytes leafDer) = 0;
  virtual bool deleteIdentity() = 0;
};

// Receives a resolve's answer (the DNS response message), once.
using ResolveCompletion = std::function<void(Bytes answer)>;

// The 18 operations of the core object, in alphabetical order.
class CoreProtocol {
 public:
  virtual ~CoreProtocol() = default;
  virtual void attachTunFd(int32_t fd) = 0;
  virtual void detachTun() = 0;
  virtual bool identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) = 0;
  virtual void identityNoteServerRejected() = 0;
  virtual IdentityStatus identityStatus() = 0;
  virtual uint32_t identityTick(const std::vector<std::string>& resolvedIps) = 0;
  virtual bool isHealthy() = 0;
  virtual void notePortalHost(const std::string& host) = 0;
  virtual void onPathUpdate(const PathSnapshot& p) = 0;
  virtual void onSleep() = 0;
  virtual void onTlsAdvisory(bool active) = 0;
  virtual void onWake(WakeSource src) = 0;
  // Asynchronous: returns at once; `completion` gets the answer (a SERVFAIL when the core is
  // shut down or drops the query) on the binding's background thread.
  virtual void resolve(const Bytes& queryWire, ResolveCompletion completion) = 0;
  virtual void setMode(CoreMode mode) = 0;
  virtual void setProtectionEnabled(bool on) = 0;
  virtual void setWarningCaTrusted(bool trusted) = 0;
  virtual void shutdown() = 0;
  virtual void submitPacket(const Bytes& pkt) = 0;
};

class Core : public CoreProtocol {
 public:
  // Marks a Core without a core object, for a subclass that stands in for one; every operation
  // that reaches the core is fatal on it.
  struct NoPointer {};
  struct UnsafeFromRawPointer {};

  // Creates a core object. The delegate gets a new handle (also when it is already registered
  // for another core) that the core releases when it lets the delegate go.
  Core(const CoreConfig& config, std::shared_ptr<ShellDelegate> delegate);
  // Takes over one reference of a core object pointer.
  Core(UnsafeFromRawPointer, void* pointer) : pointer_(pointer) {}
  explicit Core(NoPointer) {}
  // Releases this instance's reference; the core object ends with its last one. It does not
  // shut the core down: call shutdown() first.
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A new reference to the core object, for one export call or a nested write.
  void* clonePointer() const;

  void attachTunFd(int32_t fd) override;
  void detachTun() override;
  bool identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) override;
  void identityNoteServerRejected() override;
  IdentityStatus identityStatus() override;
  uint32_t identityTick(const std::vector<std::string>& resolvedIps) override;
  bool isHealthy() override;
  void notePortalHost(const std::string& host) override;
  void onPathUpdate(const PathSnapshot& p) override;
  void onSleep() override;
  void onTlsAdvisory(bool active) override;
  void onWake(WakeSource src) override;
  void resolve(const Bytes& queryWire, ResolveCompletion completion) override;
  void setMode(CoreMode mode) override;
  void setProtectionEnabled(bool on) override;
  void setWarningCaTrusted(bool trusted) override;
  void shutdown() override;
  void submitPacket(const Bytes& pkt) override;

 private:
  void* pointer_ = nullptr;
};

// Runs one stateless policy command in the core: `kind` and the request JSON in, the answer
// JSON out. Both texts must be valid UTF-8 (the core refuses anything else, which is fatal).
std::string corePolicy(std::string_view kind, std::string_view requestJson);

// Converters of the two object kinds.
struct CoreConverter {
  static void* lower(const Core& core) { return core.clonePointer(); }
  static std::unique_ptr<Core> lift(void* pointer);
  static void write(const Core& core, Writer& w);  // takes a new reference
  static std::unique_ptr<Core> read(Reader& r);    // unexpectedNullPointer for 0
};

struct ShellDelegateConverter {
  static uint64_t lower(std::shared_ptr<ShellDelegate> delegate);
  static std::shared_ptr<ShellDelegate> lift(uint64_t handle);
};

// The process-wide map of delegates handed to the core.
CallbackHandleMap<ShellDelegate>& delegateHandleMap();

// The resolve road below Core::resolve, for tests: drives one core future through poll,
// completion and free (always freed once, also when the completion fails) and hands `done`
// the answer or the error, on the background thread.
struct FutureOutcome {
  std::optional<Bytes> answer;
  std::optional<BindingInternalError> error;
};
void driveByteFuture(uint64_t future, std::function<void(FutureOutcome)> done);

}  // namespace norvale::bindings
