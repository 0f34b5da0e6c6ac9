// The binding's object exports (constructor, references, the 18 methods), the policy function
// and the contract queries. Every export catches everything: conversion failures and internal
// faults come back as status 2 with their text, and the arguments (buffers and the reference
// a method consumes) are released on every path.
#include <mutex>
#include <string>
#include <utility>

#include "binding.h"
#include "policy.h"
#include "utf8.h"

namespace norvale::binding {

namespace {

// Guards g_factory, which set_core_factory can replace from any thread.
std::mutex g_factory_mu;
CoreFactory g_factory;

// The factory is copied under the lock and called after it, so building a core never holds the
// mutex. With no factory set, Core is built directly.
Core make_core(CoreConfig config, SharedDelegate delegate) {
  CoreFactory factory;
  {
    std::lock_guard lock(g_factory_mu);
    factory = g_factory;
  }
  if (factory) return factory(std::move(config), std::move(delegate));
  return Core(std::move(config), std::move(delegate));
}

// A top-level text: the buffer's bare bytes, taken as they are.
Expected<std::string_view> lift_text(std::string_view name, const OwnedBuffer& buffer) {
  // There is no length prefix and no UTF-8 check here. Callers that need UTF-8 check it
  // themselves, and the view lives only as long as the buffer.
  auto bytes = buffer.bytes();
  if (!bytes) return fail(conversion_failure(name, bytes.error()));
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Expected<bool> lift_bool(std::string_view name, int8_t value) {
  // Only 0 and 1 are accepted. A value of 2 or -1 fails, with the argument named in the message.
  if (value != 0 && value != 1) return fail(conversion_failure(name, "unexpected byte for Boolean"));
  return value == 1;
}

template <class F>
void guarded_void(ForeignCallStatus* status, F&& body) noexcept {
  // Adapts a body that returns nothing to guarded<bool>. false is the fallback value, and the bool
  // result is thrown away.
  guarded<bool>(status, false, [&]() -> Expected<bool> {
    Expected<void> result = body();
    if (!result) return std::move(result).failure();
    return true;
  });
}

}  // namespace

std::string conversion_failure(std::string_view arg, std::string_view reason) {
  // For example, "pkt" with reason "x" gives "Failed to convert arg 'pkt': x".
  return "Failed to convert arg '" + std::string(arg) + "': " + std::string(reason);
}

void set_core_factory(CoreFactory factory) {
  // The factory applies only to cores made afterwards. An empty factory brings back direct
  // construction.
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(factory);
}

Expected<Core*> CoreRef::core() const {
  // A null pointer becomes this failure, which the method export reports through its status.
  if (!object_) return fail("null core pointer");
  return &object_->core;
}

void CoreRef::reset() noexcept {
  // The exchange makes a second reset a no-op. fetch_sub returns the old count, so 1 means this
  // was the last reference. acq_rel makes the other holders' writes visible before the delete.
  CoreObject* object = std::exchange(object_, nullptr);
  if (object && object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

}  // namespace norvale::binding

namespace norvale::binding_contract {

using binding::CoreRef;
using binding::guarded;
using binding::guarded_void;
using binding::kEmptyBuffer;
using binding::lift_arg;
using binding::lift_bool;
using binding::lift_text;
using binding::OwnedBuffer;
using binding::shielded;

// ---- Contract -----------------------------------------------------------------------------

extern "C" uint32_t norvale_core_binding_contract_version(void) { return kContractVersion; }

namespace {
// The position of each checked function in the shared table.
enum class Checked : size_t {
// Each enumerator's position in NORVALE_BINDING_CHECKED_FUNCTIONS is the index used into
// kChecksums.
#define NORVALE_BINDING_INDEX(name, signature) name##_,
  NORVALE_BINDING_CHECKED_FUNCTIONS(NORVALE_BINDING_INDEX)
#undef NORVALE_BINDING_INDEX
};
}  // namespace

// Defines one extern "C" export per checked function, each returning that function's entry.
#define NORVALE_BINDING_DEFINE_CHECKSUM(name, signature)           \
  extern "C" uint16_t norvale_core_binding_checksum_##name(void) { \
    return kChecksums[static_cast<size_t>(Checked::name##_)];      \
  }
NORVALE_BINDING_CHECKED_FUNCTIONS(NORVALE_BINDING_DEFINE_CHECKSUM)
#undef NORVALE_BINDING_DEFINE_CHECKSUM

// ---- Policy -------------------------------------------------------------------------------

extern "C" ForeignBuffer norvale_core_binding_core_policy(ForeignBuffer kind, ForeignBuffer request_json,
                                                          ForeignCallStatus* status) {
  // Both buffers are wrapped before any check, so each early return below leaves them with their
  // owners.
  OwnedBuffer kind_buf(kind), request_buf(request_json);
  return guarded(status, kEmptyBuffer, [&]() -> Expected<ForeignBuffer> {
    // Only text reaches the JSON layer.
    auto k = lift_text("kind", kind_buf);
    if (!k) return std::move(k).failure();
    // The message follows the conversion_failure format used for every other argument.
    if (!utf8::valid(*k)) return fail("Failed to convert arg 'kind': invalid UTF-8");
    auto r = lift_text("request_json", request_buf);
    if (!r) return std::move(r).failure();
    if (!utf8::valid(*r)) return fail("Failed to convert arg 'request_json': invalid UTF-8");
    // The policy's reply is copied into a new buffer, which the caller owns.
    return binding::buffer_from(std::string_view(policy::core_policy(*k, *r)));
  });
}

// ---- References ---------------------------------------------------------------------------

extern "C" void* norvale_core_binding_new(ForeignBuffer config, uint64_t delegate, ForeignCallStatus* status) {
  // The pointer returned is a handle the caller must release with norvale_core_binding_free. A
  // config that fails to lift returns null with the status set.
  return shielded([&] {
    OwnedBuffer config_buf(config);
    // The handle is the core's from here on: if no core takes the proxy, dropping it releases it.
    auto proxy = std::make_shared<binding::ShellDelegateProxy>(delegate);
    return guarded<void*>(status, nullptr, [&]() -> Expected<void*> {
      auto cfg = lift_arg<CoreConfig>("config", config_buf);
      if (!cfg) return std::move(cfg).failure();
      auto* object = new binding::CoreObject(binding::make_core(std::move(*cfg), std::move(proxy)));
      return static_cast<void*>(object);
    });
  });
}

// Only adds a reference to the same object. Relaxed ordering is enough because the caller already
// holds one. Each pointer handed back needs its own free.
extern "C" void* norvale_core_binding_clone(void* core, ForeignCallStatus* status) {
  return shielded([&]() -> void* {
    if (!core) {
      binding::set_unexpected_error(status, "null core pointer");
      return nullptr;
    }
    static_cast<binding::CoreObject*>(core)->refs.fetch_add(1, std::memory_order_relaxed);
    return core;
  });
}

// A null pointer is reported. Otherwise CoreRef takes over the reference, and its destructor drops
// it.
extern "C" void norvale_core_binding_free(void* core, ForeignCallStatus* status) {
  shielded([&] {
    if (!core) {
      binding::set_unexpected_error(status, "null core pointer");
      return;
    }
    CoreRef ref(core);  // the caller's reference, dropped here
  });
}

// ---- Methods ------------------------------------------------------------------------------
// Each takes the pointer with one reference (dropped on return), then its arguments.

namespace {

// Runs `body(core)` for a method export that answers nothing.
template <class F>
void method(void* pointer, ForeignCallStatus* status, F&& body) noexcept {
  // ref is declared outside the guarded body, so the reference is dropped even when the body
  // fails. It is dropped only after the body has run, so the core outlives the call.
  CoreRef ref(pointer);
  guarded_void(status, [&]() -> Expected<void> {
    auto core = ref.core();
    if (!core) return std::move(core).failure();
    return body(**core);
  });
}

// The same for a method with a result.
template <class T, class F>
T method(void* pointer, ForeignCallStatus* status, T zero, F&& body) noexcept {
  // zero is the value returned whenever the body or the null check fails.
  CoreRef ref(pointer);
  return guarded<T>(status, zero, [&]() -> Expected<T> {
    auto core = ref.core();
    if (!core) return std::move(core).failure();
    return body(**core);
  });
}

}  // namespace

extern "C" void norvale_core_binding_attach_tun_fd(void* core, int32_t, ForeignCallStatus* status) {
  // The descriptor is neither kept nor used.
  method(core, status, [](Core&) -> Expected<void> { return {}; });
}

extern "C" void norvale_core_binding_detach_tun(void* core, ForeignCallStatus* status) {
  method(core, status, [](Core& c) -> Expected<void> {
    c.detach_tun();
    return {};
  });
}

// leaf_der is lifted as a nested byte value. serial_hint is bare text with no UTF-8 check.
extern "C" int8_t norvale_core_binding_identity_adopt(void* core, ForeignBuffer leaf_der, ForeignBuffer serial_hint,
                                                      int64_t expires_hint_unix_ms, ForeignCallStatus* status) {
  OwnedBuffer leaf_buf(leaf_der), serial_buf(serial_hint);
  return method<int8_t>(core, status, 0, [&](Core& c) -> Expected<int8_t> {
    auto leaf = lift_arg<Bytes>("leaf_der", leaf_buf);
    if (!leaf) return std::move(leaf).failure();
    auto serial = lift_text("serial_hint", serial_buf);
    if (!serial) return std::move(serial).failure();
    return static_cast<int8_t>(c.identity_adopt(std::move(*leaf), std::string(*serial), expires_hint_unix_ms));
  });
}

extern "C" void norvale_core_binding_identity_note_server_rejected(void* core, ForeignCallStatus* status) {
  method(core, status, [](Core& c) -> Expected<void> {
    c.identity_note_server_rejected();
    return {};
  });
}

// The status is encoded as a nested record into a new buffer, which the caller frees.
extern "C" ForeignBuffer norvale_core_binding_identity_status(void* core, ForeignCallStatus* status) {
  return method<ForeignBuffer>(core, status, kEmptyBuffer,
                               [](Core& c) -> Expected<ForeignBuffer> { return binding::encode(c.identity_status()); });
}

extern "C" uint32_t norvale_core_binding_identity_tick(void* core, ForeignBuffer resolved_ips,
                                                       ForeignCallStatus* status) {
  OwnedBuffer ips_buf(resolved_ips);
  // The list of texts is lifted through lift_arg, with the resolved_ips name used in conversion
  // messages.
  return method<uint32_t>(core, status, 0, [&](Core& c) -> Expected<uint32_t> {
    auto ips = lift_arg<std::vector<std::string>>("resolved_ips", ips_buf);
    if (!ips) return std::move(ips).failure();
    return c.identity_tick(std::move(*ips));
  });
}

extern "C" int8_t norvale_core_binding_is_healthy(void* core, ForeignCallStatus* status) {
  // The bool is reported as 1 or 0.
  return method<int8_t>(core, status, 0, [](Core& c) -> Expected<int8_t> { return c.is_healthy() ? 1 : 0; });
}

extern "C" void norvale_core_binding_note_portal_host(void* core, ForeignBuffer host, ForeignCallStatus* status) {
  // The host is bare text and reaches the core without a UTF-8 check.
  OwnedBuffer host_buf(host);
  method(core, status, [&](Core& c) -> Expected<void> {
    auto h = lift_text("host", host_buf);
    if (!h) return std::move(h).failure();
    c.note_portal_host(std::string(*h));
    return {};
  });
}

extern "C" void norvale_core_binding_on_path_update(void* core, ForeignBuffer p, ForeignCallStatus* status) {
  OwnedBuffer path_buf(p);
  method(core, status, [&](Core& c) -> Expected<void> {
    // The snapshot is lifted through lift_arg, with "p" as the argument name in conversion
    // messages.
    auto path = lift_arg<PathSnapshot>("p", path_buf);
    if (!path) return std::move(path).failure();
    c.on_path_update(std::move(*path));
    return {};
  });
}

extern "C" void norvale_core_binding_on_sleep(void* core, ForeignCallStatus* status) {
  method(core, status, [](Core& c) -> Expected<void> {
    c.on_sleep();
    return {};
  });
}

extern "C" void norvale_core_binding_on_tls_advisory(void* core, int8_t active, ForeignCallStatus* status) {
  method(core, status, [&](Core& c) -> Expected<void> {
    // A byte other than 0 or 1 fails before the core sees it.
    auto on = lift_bool("active", active);
    if (!on) return std::move(on).failure();
    c.on_tls_advisory(*on);
    return {};
  });
}

extern "C" void norvale_core_binding_on_wake(void* core, ForeignBuffer src, ForeignCallStatus* status) {
  OwnedBuffer src_buf(src);
  method(core, status, [&](Core& c) -> Expected<void> {
    // The wake source arrives in a buffer and is lifted through lift_arg, not passed as a plain
    // integer.
    auto source = lift_arg<WakeSource>("src", src_buf);
    if (!source) return std::move(source).failure();
    c.on_wake(*source);
    return {};
  });
}

extern "C" void norvale_core_binding_set_mode(void* core, ForeignBuffer mode, ForeignCallStatus* status) {
  OwnedBuffer mode_buf(mode);
  method(core, status, [&](Core& c) -> Expected<void> {
    // The mode is lifted through lift_arg from a buffer, with "mode" as the argument name in
    // conversion messages.
    auto m = lift_arg<CoreMode>("mode", mode_buf);
    if (!m) return std::move(m).failure();
    c.set_mode(*m);
    return {};
  });
}

extern "C" void norvale_core_binding_set_protection_enabled(void* core, int8_t on, ForeignCallStatus* status) {
  method(core, status, [&](Core& c) -> Expected<void> {
    // Rejects any byte but 0 or 1 before the core is touched.
    auto value = lift_bool("on", on);
    if (!value) return std::move(value).failure();
    c.set_protection_enabled(*value);
    return {};
  });
}

extern "C" void norvale_core_binding_set_warning_ca_trusted(void* core, int8_t trusted, ForeignCallStatus* status) {
  method(core, status, [&](Core& c) -> Expected<void> {
    // Applies the same 0 or 1 rule as on_tls_advisory.
    auto value = lift_bool("trusted", trusted);
    if (!value) return std::move(value).failure();
    c.set_warning_ca_trusted(*value);
    return {};
  });
}

extern "C" void norvale_core_binding_shutdown(void* core, ForeignCallStatus* status) {
  method(core, status, [](Core& c) -> Expected<void> {
    c.shutdown();
    return {};
  });
}

extern "C" void norvale_core_binding_submit_packet(void* core, ForeignBuffer pkt, ForeignCallStatus* status) {
  // The buffer must hold exactly one length-prefixed byte string with nothing after it. The packet
  // span views pkt_buf, which lives for the whole call. Both the shape failure and the decode
  // failure are reported under the argument name "pkt".
  OwnedBuffer pkt_buf(pkt);
  method(core, status, [&](Core& c) -> Expected<void> {
    auto bytes = pkt_buf.bytes();
    if (!bytes) return fail(binding::conversion_failure("pkt", bytes.error()));
    auto packet = binding::decode_byte_string(*bytes);
    if (!packet) return fail(binding::conversion_failure("pkt", packet.error()));
    c.submit_packet(*packet);
    return {};
  });
}

}  // namespace norvale::binding_contract
