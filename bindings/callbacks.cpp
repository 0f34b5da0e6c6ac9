// The callback table the core calls back through. Every entry looks the delegate up by its
// handle, lifts the arguments (giving their buffers back to the core on every path), calls the
// delegate and writes the result slot. Nothing thrown leaves an entry: a stale handle, a
// malformed argument or a delegate that throws answers status 2 with a text, and the result
// slot stays untouched.
#include <cstdio>
#include <exception>
#include <string>

#include "internal.h"
#include "norvale_core/core.h"

namespace norvale::bindings {

namespace bc = binding_contract;

namespace {

// Sets the status to code 2 with the text; a failure on the way stops the process (the core
// would misread a half-set status).
void failStatus(ForeignCallStatus* status, std::string_view text) noexcept {
  try {
    status->code = bc::kCallUnexpectedError;
    status->error_buf = StringConverter::lower(text);
  } catch (...) {
    fatalError("could not report a callback failure to the core");
  }
}

template <class F>
void entry(ForeignCallStatus* status, F&& body) noexcept {
  try {
    body();
  } catch (const BindingInternalError& e) {
    failStatus(status, e.description());
  } catch (const std::exception& e) {
    failStatus(status, std::string("ShellDelegate method threw: ") + e.what());
  } catch (...) {
    failStatus(status, "ShellDelegate method threw an exception");
  }
}

std::shared_ptr<ShellDelegate> delegateFor(uint64_t handle) { return delegateHandleMap().get(handle); }

// A buffer argument, given back to the core when the entry ends.
Bytes liftBytes(const ReceivedBuffer& b) {
  Reader r(b.bytes());
  Bytes v = r.readBytes();
  r.requireEnd();
  return v;
}

template <class Converter>
auto liftWith(const ReceivedBuffer& b) {
  Reader r(b.bytes());
  auto v = Converter::read(r);
  r.requireEnd();
  return v;
}

void writePacketEntry(uint64_t handle, ForeignBuffer packet, void*, ForeignCallStatus* status) {
  ReceivedBuffer arg(packet);
  entry(status, [&] {
    auto d = delegateFor(handle);
    d->writePacket(liftBytes(arg));
  });
}

void protectSocketEntry(uint64_t handle, int32_t fd, int8_t* result, ForeignCallStatus* status) {
  entry(status, [&] {
    auto d = delegateFor(handle);
    *result = BoolConverter::lower(d->protectSocket(fd));
  });
}

void signTlsEntry(uint64_t handle, ForeignBuffer data, ForeignBuffer scheme, ForeignBuffer* result,
                  ForeignCallStatus* status) {
  ReceivedBuffer dataArg(data), schemeArg(scheme);
  entry(status, [&] {
    auto d = delegateFor(handle);
    Bytes message = liftBytes(dataArg);
    SigScheme s = liftWith<SigSchemeConverter>(schemeArg);
    Bytes signature = d->signTls(std::move(message), s);
    *result = BytesConverter::lower(signature);
  });
}

void requestRevalidationEntry(uint64_t handle, ForeignBuffer reason, void*, ForeignCallStatus* status) {
  ReceivedBuffer arg(reason);
  entry(status, [&] {
    auto d = delegateFor(handle);
    d->requestRevalidation(textFromCore(arg.bytes()));
  });
}

void rebuildTunEntry(uint64_t handle, void*, ForeignCallStatus* status) {
  entry(status, [&] { delegateFor(handle)->rebuildTun(); });
}

void restartServiceEntry(uint64_t handle, void*, ForeignCallStatus* status) {
  entry(status, [&] { delegateFor(handle)->restartService(); });
}

void applyStateEntry(uint64_t handle, ForeignBuffer state, void*, ForeignCallStatus* status) {
  ReceivedBuffer arg(state);
  entry(status, [&] {
    auto d = delegateFor(handle);
    d->applyState(liftWith<ProtectionStateConverter>(arg));
  });
}

void emitEventEntry(uint64_t handle, ForeignBuffer event, void*, ForeignCallStatus* status) {
  ReceivedBuffer arg(event);
  entry(status, [&] {
    auto d = delegateFor(handle);
    d->emitEvent(liftWith<TelemetryEventConverter>(arg));
  });
}

void persistEntry(uint64_t handle, ForeignBuffer key, ForeignBuffer value, void*, ForeignCallStatus* status) {
  ReceivedBuffer keyArg(key), valueArg(value);
  entry(status, [&] {
    auto d = delegateFor(handle);
    std::string k = textFromCore(keyArg.bytes());
    d->persist(std::move(k), liftBytes(valueArg));
  });
}

void loadEntry(uint64_t handle, ForeignBuffer key, ForeignBuffer* result, ForeignCallStatus* status) {
  ReceivedBuffer arg(key);
  entry(status, [&] {
    auto d = delegateFor(handle);
    std::optional<Bytes> value = d->load(textFromCore(arg.bytes()));
    *result = OptionalBytesConverter::lower(value);
  });
}

void generateKeypairEntry(uint64_t handle, ForeignBuffer* result, ForeignCallStatus* status) {
  entry(status, [&] {
    Bytes key = delegateFor(handle)->generateKeypair();
    *result = BytesConverter::lower(key);
  });
}

void installIdentityEntry(uint64_t handle, ForeignBuffer leafDer, int8_t* result, ForeignCallStatus* status) {
  ReceivedBuffer arg(leafDer);
  entry(status, [&] {
    auto d = delegateFor(handle);
    *result = BoolConverter::lower(d->installIdentity(liftBytes(arg)));
  });
}

void deleteIdentityEntry(uint64_t handle, int8_t* result, ForeignCallStatus* status) {
  entry(status, [&] { *result = BoolConverter::lower(delegateFor(handle)->deleteIdentity()); });
}

void freeEntry(uint64_t handle) {
  try {
    // The delegate may end here, on the core's thread.
    delegateHandleMap().remove(handle);
  } catch (const BindingInternalError&) {
    std::printf("ShellDelegate callback interface: handle %llu was missing when the core freed it\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
  } catch (...) {
    fatalError("a ShellDelegate threw while it was released");
  }
}

const bc::ShellDelegateCallbackTable kTable{
    writePacketEntry,    protectSocketEntry,  signTlsEntry,         requestRevalidationEntry,
    rebuildTunEntry,     restartServiceEntry, applyStateEntry,      emitEventEntry,
    persistEntry,        loadEntry,           generateKeypairEntry, installIdentityEntry,
    deleteIdentityEntry, freeEntry,
};

}  // namespace

namespace internal {

void registerShellDelegateCallbackTable() { bc::norvale_core_binding_register_shell_delegate(&kTable); }

}  // namespace internal

}  // namespace norvale::bindings
