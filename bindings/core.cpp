// The class Core, corePolicy and the resolve road. Every operation takes a fresh reference to
// the core object for its call (the export consumes it), so the object outlives the call even
// when the last Core goes away meanwhile. Any BindingInternalError is fatal here.
#include "norvale_core/core.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"

namespace norvale::bindings {

namespace bc = binding_contract;

namespace {

// Runs body and answers its value. A BindingInternalError becomes a fatal error with its
// description, and because fatalError never returns, the catch needs no value. Other exception
// types pass through unchanged.
template <class F>
auto orFatal(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const BindingInternalError& e) {
    fatalError(e.description());
  }
}

// ---- The background thread ------------------------------------------------------------------

class BackgroundQueue {
 public:
  // thread_ is the last member, so the mutex, the condition variable and the deque are all
  // constructed before the thread starts running run() on this object.
  BackgroundQueue() : thread_([this] { run(); }) {}

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  // Takes one item at a time, in submission order, and runs it with the lock released, so an item
  // may post further work without deadlocking. The loop never ends and the thread is never joined.
  // Any exception that escapes an item stops the process.
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        work();
      } catch (const std::exception& e) {
        fatalError(std::string("the binding's background work threw: ") + e.what());
      } catch (...) {
        fatalError("the binding's background work threw");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// ---- Futures ------------------------------------------------------------------------------

using Continuation = std::function<void(int8_t)>;

CallbackHandleMap<Continuation>& continuationHandleMap() {
  static auto* map = new CallbackHandleMap<Continuation>();
  return *map;
}

// Called by the core, on any thread, possibly before the poll returns.
void futureContinuationCallback(uint64_t handle, int8_t pollCode) {
  // Removing the entry, rather than reading it, means each handle resumes at most one
  // continuation. If remove raises BindingInternalError, the handle is printed to standard output
  // and the callback returns without aborting.
  std::shared_ptr<Continuation> continuation;
  try {
    continuation = continuationHandleMap().remove(handle);
  } catch (const BindingInternalError&) {
    std::printf("futureContinuationCallback: invalid continuation handle %llu\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
    return;
  }
  try {
    // The resume moves to the background thread because this callback may run inside
    // norvale_core_future_poll. Resuming here would call poll again from within the core's own
    // poll.
    internal::runInBackground([continuation, pollCode] { (*continuation)(pollCode); });
  } catch (...) {
    fatalError("could not resume a resolve");
  }
}

// Shared by every continuation of one resolve. future is the core's future handle, which is freed
// once in finish, and done receives the single outcome.
struct FutureDrive {
  uint64_t future;
  std::function<void(FutureOutcome)> done;
};

// The future is freed as soon as its completion buffer is taken, before the status is examined, so
// a failed completion still releases it. Errors are stored in outcome.error instead of being
// thrown, so done runs on every path.
void finish(const std::shared_ptr<FutureDrive>& drive) {
  FutureOutcome outcome;
  ForeignCallStatus status = freshStatus();
  const ForeignBuffer result = bc::norvale_core_future_complete_buffer(drive->future, &status);
  // Freed whatever the completion said, and only once.
  bc::norvale_core_future_free(drive->future);
  try {
    checkCallStatus(status);
    outcome.answer = BytesConverter::lift(result);
  } catch (const BindingInternalError& e) {
    outcome.error = e;
  }
  drive->done(std::move(outcome));
}

void pollOnce(std::shared_ptr<FutureDrive> drive) {
  // Each poll gets a fresh continuation and handle. For example, if the core first answers not
  // ready and then ready, two handles are inserted and removed, pollOnce runs twice and finish
  // runs once. Capturing drive keeps the future and done alive across these steps.
  auto continuation = std::make_shared<Continuation>([drive](int8_t code) {
    if (code == bc::kPollReady) {
      finish(drive);
    } else {
      pollOnce(drive);
    }
  });
  // The handle is registered before the poll because the core may invoke the callback before poll
  // returns.
  const uint64_t handle = continuationHandleMap().insert(std::move(continuation));
  bc::norvale_core_future_poll(drive->future, &futureContinuationCallback, handle);
}

}  // namespace

namespace internal {

void runInBackground(std::function<void()> work) {
  // Lives as long as the process: cores may deliver answers until the very end.
  static auto* queue = new BackgroundQueue();
  queue->post(std::move(work));
}

}  // namespace internal

void driveByteFuture(uint64_t future, std::function<void(FutureOutcome)> done) {
  pollOnce(std::make_shared<FutureDrive>(FutureDrive{future, std::move(done)}));
}

// ---- Handle maps and converters -----------------------------------------------------------

CallbackHandleMap<ShellDelegate>& delegateHandleMap() {
  static auto* map = new CallbackHandleMap<ShellDelegate>();
  return *map;
}

uint64_t ShellDelegateConverter::lower(std::shared_ptr<ShellDelegate> delegate) {
  return delegateHandleMap().insert(std::move(delegate));
}

std::shared_ptr<ShellDelegate> ShellDelegateConverter::lift(uint64_t handle) { return delegateHandleMap().get(handle); }

std::unique_ptr<Core> CoreConverter::lift(void* pointer) {
  return std::make_unique<Core>(Core::UnsafeFromRawPointer{}, pointer);
}

void CoreConverter::write(const Core& core, Writer& w) {
  // Writes a freshly cloned reference as a 64-bit integer, so whoever reads it back with read owns
  // a reference of its own.
  w.writeU64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core.clonePointer())));
}

std::unique_ptr<Core> CoreConverter::read(Reader& r) {
  const uint64_t value = r.readU64();
  // A zero value raises unexpectedNullPointer instead of wrapping a null pointer in a Core.
  if (value == 0) throw BindingInternalError::unexpectedNullPointer();
  return lift(reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
}

// ---- Core ---------------------------------------------------------------------------------

Core::Core(const CoreConfig& config, std::shared_ptr<ShellDelegate> delegate) {
  orFatal([&] {
    // The initialisation check runs first and registers the delegate callback table when it
    // passes. Then the config is lowered into a core buffer and the delegate gets a new handle;
    // both go to the constructing call, whose answer becomes pointer_.
    ensureCoreBindingInitialized();
    ForeignBuffer configBuffer = CoreConfigConverter::lower(config);
    const uint64_t handle = ShellDelegateConverter::lower(std::move(delegate));
    pointer_ = callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_new(configBuffer, handle, s); });
  });
}

Core::~Core() {
  if (!pointer_) return;
  orFatal([&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_free(pointer_, s); }); });
}

void* Core::clonePointer() const {
  // A NoPointer instance is fatal here, before any call is made. Otherwise the core answers a new
  // reference, meant for one consuming export or one write.
  if (!pointer_) fatalError("Core has no core object (made with NoPointer)");
  return orFatal(
      [&] { return callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_clone(pointer_, s); }); });
}

void Core::attachTunFd(int32_t fd) {
  // The clone is taken outside orFatal, since its NoPointer check is fatal on its own. Most
  // operations below follow this pattern: clone, lower the arguments into core buffers, call
  // through callCore, then lift the answer.
  void* p = clonePointer();
  orFatal([&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_attach_tun_fd(p, fd, s); }); });
}

void Core::detachTun() {
  void* p = clonePointer();
  orFatal([&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_detach_tun(p, s); }); });
}

bool Core::identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) {
  void* p = clonePointer();
  return orFatal([&] {
    // Both buffers are lowered before the call, and BoolConverter::lift turns the core's answer
    // into a bool.
    ForeignBuffer leaf = BytesConverter::lower(leafDer);
    ForeignBuffer serial = StringConverter::lower(serialHint);
    return BoolConverter::lift(callCore([&](ForeignCallStatus* s) {
      return bc::norvale_core_binding_identity_adopt(p, leaf, serial, expiresHintUnixMs, s);
    }));
  });
}

void Core::identityNoteServerRejected() {
  void* p = clonePointer();
  orFatal(
      [&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_identity_note_server_rejected(p, s); }); });
}

IdentityStatus Core::identityStatus() {
  void* p = clonePointer();
  return orFatal([&] {
    return IdentityStatusConverter::lift(
        callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_identity_status(p, s); }));
  });
}

uint32_t Core::identityTick(const std::vector<std::string>& resolvedIps) {
  void* p = clonePointer();
  return orFatal([&] {
    ForeignBuffer ips = StringSequenceConverter::lower(resolvedIps);
    return callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_identity_tick(p, ips, s); });
  });
}

bool Core::isHealthy() {
  void* p = clonePointer();
  return orFatal([&] {
    return BoolConverter::lift(
        callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_is_healthy(p, s); }));
  });
}

void Core::notePortalHost(const std::string& host) {
  void* p = clonePointer();
  orFatal([&] {
    ForeignBuffer h = StringConverter::lower(host);
    callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_note_portal_host(p, h, s); });
  });
}

void Core::onPathUpdate(const PathSnapshot& path) {
  void* p = clonePointer();
  orFatal([&] {
    ForeignBuffer snapshot = PathSnapshotConverter::lower(path);
    callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_on_path_update(p, snapshot, s); });
  });
}

void Core::onSleep() {
  void* p = clonePointer();
  orFatal([&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_on_sleep(p, s); }); });
}

void Core::onTlsAdvisory(bool active) {
  void* p = clonePointer();
  orFatal([&] {
    callCore(
        [&](ForeignCallStatus* s) { bc::norvale_core_binding_on_tls_advisory(p, BoolConverter::lower(active), s); });
  });
}

void Core::onWake(WakeSource src) {
  void* p = clonePointer();
  orFatal([&] {
    ForeignBuffer source = WakeSourceConverter::lower(src);
    callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_on_wake(p, source, s); });
  });
}

void Core::resolve(const Bytes& queryWire, ResolveCompletion completion) {
  // The export below takes no call status and is not wrapped in callCore, so the initialisation
  // check that callCore would run is made here explicitly.
  ensureCoreBindingInitialized();
  void* p = clonePointer();
  const uint64_t future = orFatal([&] {
    ForeignBuffer query = BytesConverter::lower(queryWire);
    return bc::norvale_core_binding_resolve(p, query);
  });
  driveByteFuture(future, [completion = std::move(completion)](FutureOutcome outcome) {
    // fatalError does not return, so the answer is read only when no error was recorded, and
    // finish sets answer on every path that records no error. A completion that throws also stops
    // the process.
    if (outcome.error) fatalError(outcome.error->description());
    try {
      completion(std::move(*outcome.answer));
    } catch (...) {
      fatalError("a resolve completion threw an exception");
    }
  });
}

void Core::setMode(CoreMode mode) {
  void* p = clonePointer();
  orFatal([&] {
    ForeignBuffer m = CoreModeConverter::lower(mode);
    callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_set_mode(p, m, s); });
  });
}

void Core::setProtectionEnabled(bool on) {
  void* p = clonePointer();
  orFatal([&] {
    callCore(
        [&](ForeignCallStatus* s) { bc::norvale_core_binding_set_protection_enabled(p, BoolConverter::lower(on), s); });
  });
}

void Core::setWarningCaTrusted(bool trusted) {
  void* p = clonePointer();
  orFatal([&] {
    callCore([&](ForeignCallStatus* s) {
      bc::norvale_core_binding_set_warning_ca_trusted(p, BoolConverter::lower(trusted), s);
    });
  });
}

void Core::shutdown() {
  void* p = clonePointer();
  orFatal([&] { callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_shutdown(p, s); }); });
}

void Core::submitPacket(const Bytes& pkt) {
  void* p = clonePointer();
  orFatal([&] {
    ForeignBuffer packet = BytesConverter::lower(pkt);
    callCore([&](ForeignCallStatus* s) { bc::norvale_core_binding_submit_packet(p, packet, s); });
  });
}

std::string corePolicy(std::string_view kind, std::string_view requestJson) {
  // No core object is involved, so no reference is cloned, but callCore still runs the
  // initialisation check. Both texts go in as string buffers, and the answer buffer is lifted back
  // into a string.
  return orFatal([&] {
    ForeignBuffer k = StringConverter::lower(kind);
    ForeignBuffer r = StringConverter::lower(requestJson);
    return StringConverter::lift(
        callCore([&](ForeignCallStatus* s) { return bc::norvale_core_binding_core_policy(k, r, s); }));
  });
}

}  // namespace norvale::bindings
