// The binding's contract: what the core exports for a binding module (the application's
// NorvaleCore module in bindings/) and what that module hands back, and the one table both sides
// check each other against before the first call.
//
// Ownership: every ForeignBuffer is allocated and freed by the core (norvale_core_buffer_*). A
// buffer passed into an export belongs to the core from then on, also when the call fails; a
// buffer returned by an export, or written into a status's error_buf, belongs to the caller,
// which gives it back with norvale_core_buffer_free. The same holds the other way round for the
// callback table: argument buffers are the callee's to free, result buffers become the core's.
//
// Values: plain numbers pass as C values (booleans as int8_t 0 or 1). Everything else passes in
// a buffer, big-endian, without padding: a top-level text is its bare UTF-8 bytes; a byte string
// is a signed 32-bit count and the bytes; a list a signed 32-bit count and the elements; an
// optional a tag byte (0 absent, 1 present) and the value; an enumeration its signed 32-bit case
// number counted from 1; a record its fields in order. Inside a buffer texts carry a count too.
//
// Calls: every export that takes a ForeignCallStatus reports through it: 0 success, 1 declared
// error (no function declares one), 2 unexpected error with a UTF-8 message in error_buf (a
// conversion failure or an internal fault), 3 cancelled. No C++ exception crosses in either
// direction.
//
// Checking: the contract version and the 33 checksums below are compiled into both sides from
// this header. Each checksum is a 16-bit hash of the function's signature text (records and
// enumerations spelled out), so changing a signature here changes its checksum; a side built
// from an older copy of this header stops at its first call instead of misreading bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__GNUC__)
#define NORVALE_BINDING_API __attribute__((visibility("default")))
#else
#define NORVALE_BINDING_API
#endif

namespace norvale::binding_contract {

inline constexpr uint32_t kContractVersion = 29;

// Status codes of ForeignCallStatus.
inline constexpr int8_t kCallSuccess = 0;
inline constexpr int8_t kCallError = 1;
inline constexpr int8_t kCallUnexpectedError = 2;
inline constexpr int8_t kCallCancelled = 3;

// Codes handed to a future's continuation: ready, or poll again.
inline constexpr int8_t kPollReady = 0;
inline constexpr int8_t kPollAgain = 1;

struct ForeignBuffer {
  uint64_t capacity;  // bytes allocated
  uint64_t len;       // bytes in use, from data
  uint8_t* data;      // null for the empty buffer
};

// Borrowed bytes, copied by norvale_core_buffer_from_bytes.
struct ForeignByteSlice {
  int32_t len;
  const uint8_t* data;
};

struct ForeignCallStatus {
  int8_t code;
  ForeignBuffer error_buf;
};

// Called by the core when a polled future may have progressed: `continuation` is the handle
// the poller passed, `poll_code` kPollReady or kPollAgain. Any thread, possibly before the poll
// returns.
using FutureContinuation = void (*)(uint64_t continuation, int8_t poll_code);

// The host's callbacks, registered once per process. Each method entry gets the delegate's
// handle first and, last, its result slot (a placeholder for entries without a result) and the
// status the core set to success. The table and every function in it stay valid for the life
// of the process.
struct ShellDelegateCallbackTable {
  void (*write_packet)(uint64_t handle, ForeignBuffer packet, void* unused, ForeignCallStatus* status);
  void (*protect_socket)(uint64_t handle, int32_t fd, int8_t* result, ForeignCallStatus* status);
  void (*sign_tls)(uint64_t handle, ForeignBuffer data, ForeignBuffer scheme, ForeignBuffer* result,
                   ForeignCallStatus* status);
  void (*request_revalidation)(uint64_t handle, ForeignBuffer reason, void* unused, ForeignCallStatus* status);
  void (*rebuild_tun)(uint64_t handle, void* unused, ForeignCallStatus* status);
  void (*restart_service)(uint64_t handle, void* unused, ForeignCallStatus* status);
  void (*apply_state)(uint64_t handle, ForeignBuffer state, void* unused, ForeignCallStatus* status);
  void (*emit_event)(uint64_t handle, ForeignBuffer event, void* unused, ForeignCallStatus* status);
  void (*persist)(uint64_t handle, ForeignBuffer key, ForeignBuffer value, void* unused, ForeignCallStatus* status);
  void (*load)(uint64_t handle, ForeignBuffer key, ForeignBuffer* result, ForeignCallStatus* status);
  void (*generate_keypair)(uint64_t handle, ForeignBuffer* result, ForeignCallStatus* status);
  void (*install_identity)(uint64_t handle, ForeignBuffer leaf_der, int8_t* result, ForeignCallStatus* status);
  void (*delete_identity)(uint64_t handle, int8_t* result, ForeignCallStatus* status);
  // Releases the handle: the core holds it no longer.
  void (*free)(uint64_t handle);
};

// ---- Signatures and checksums ------------------------------------------------------------

#define NORVALE_BINDING_PLATFORM "Platform{Android, Ios, Macos, Windows}"
#define NORVALE_BINDING_CORE_CONFIG                                                                   \
  "CoreConfig{anycast_servers: [string], discovery_domain: string, client_cert_der: bytes, "          \
  "persist_dir: string, platform: " NORVALE_BINDING_PLATFORM ", ca_certs_der: [bytes], "             \
  "device_id: string, app_version: string, os_version: string, api_host: string, "                   \
  "warning_ca_trusted: bool}"
#define NORVALE_BINDING_PATH_SNAPSHOT                                                                 \
  "PathSnapshot{network_id: string, satisfied: bool, validated: bool, captive_portal: bool, "        \
  "expensive: bool, constrained: bool, interface_signature: string, interface_index: u32, "          \
  "dns_servers: [string], search_domains: [string]}"
#define NORVALE_BINDING_IDENTITY_STATUS                                                               \
  "IdentityStatus{has_identity: bool, serial: string, expires_at_unix_ms: i64, server_rejected: bool, " \
  "keystore_wedged: bool}"
#define NORVALE_BINDING_TELEMETRY_EVENT "TelemetryEvent{key: string, message: string, suppressed: u32, at_ms: u64}"
#define NORVALE_BINDING_CORE_MODE "CoreMode{DnsOnly, FullVpnActive}"
#define NORVALE_BINDING_WAKE_SOURCE "WakeSource{ScreenOn, SystemWake, Push, Bg}"
#define NORVALE_BINDING_PROTECTION_STATE \
  "ProtectionState{Protected, PortalPassthrough, FailOpen, Disabled, NoInternet, AwaitingSetup}"
#define NORVALE_BINDING_SIG_SCHEME \
  "SigScheme{RsaPssSha256, RsaPssSha384, EcdsaP256Sha256, EcdsaP384Sha384, Ed25519, Pkcs1Sha256}"

// The 33 checked functions, in the order the binding module checks them: the policy function,
// the methods of Core in alphabetical order, the constructor, then the callbacks in slot order.
// X(name, signature text): the checksum export is norvale_core_binding_checksum_<name>.
#define NORVALE_BINDING_CHECKED_FUNCTIONS(X)                                                            \
  X(core_policy, "core_policy(kind: string, request_json: string) -> string")                         \
  X(attach_tun_fd, "Core.attach_tun_fd(fd: i32)")                                                     \
  X(detach_tun, "Core.detach_tun()")                                                                  \
  X(identity_adopt,                                                                                   \
    "Core.identity_adopt(leaf_der: bytes, serial_hint: string, expires_hint_unix_ms: i64) -> bool")   \
  X(identity_note_server_rejected, "Core.identity_note_server_rejected()")                            \
  X(identity_status, "Core.identity_status() -> " NORVALE_BINDING_IDENTITY_STATUS)                    \
  X(identity_tick, "Core.identity_tick(resolved_ips: [string]) -> u32")                               \
  X(is_healthy, "Core.is_healthy() -> bool")                                                          \
  X(note_portal_host, "Core.note_portal_host(host: string)")                                          \
  X(on_path_update, "Core.on_path_update(p: " NORVALE_BINDING_PATH_SNAPSHOT ")")                      \
  X(on_sleep, "Core.on_sleep()")                                                                      \
  X(on_tls_advisory, "Core.on_tls_advisory(active: bool)")                                            \
  X(on_wake, "Core.on_wake(src: " NORVALE_BINDING_WAKE_SOURCE ")")                                    \
  X(resolve, "async Core.resolve(query_wire: bytes) -> bytes")                                        \
  X(set_mode, "Core.set_mode(mode: " NORVALE_BINDING_CORE_MODE ")")                                   \
  X(set_protection_enabled, "Core.set_protection_enabled(on: bool)")                                  \
  X(set_warning_ca_trusted, "Core.set_warning_ca_trusted(trusted: bool)")                             \
  X(shutdown, "Core.shutdown()")                                                                      \
  X(submit_packet, "Core.submit_packet(pkt: bytes)")                                                  \
  X(new, "Core.new(config: " NORVALE_BINDING_CORE_CONFIG ", delegate: ShellDelegate) -> Core")        \
  X(write_packet, "ShellDelegate.write_packet(packet: bytes)")                                        \
  X(protect_socket, "ShellDelegate.protect_socket(fd: i32) -> bool")                                  \
  X(sign_tls, "ShellDelegate.sign_tls(data: bytes, scheme: " NORVALE_BINDING_SIG_SCHEME ") -> bytes") \
  X(request_revalidation, "ShellDelegate.request_revalidation(reason: string)")                       \
  X(rebuild_tun, "ShellDelegate.rebuild_tun()")                                                       \
  X(restart_service, "ShellDelegate.restart_service()")                                               \
  X(apply_state, "ShellDelegate.apply_state(state: " NORVALE_BINDING_PROTECTION_STATE ")")            \
  X(emit_event, "ShellDelegate.emit_event(event: " NORVALE_BINDING_TELEMETRY_EVENT ")")               \
  X(persist, "ShellDelegate.persist(key: string, value: bytes)")                                      \
  X(load, "ShellDelegate.load(key: string) -> bytes?")                                                \
  X(generate_keypair, "ShellDelegate.generate_keypair() -> bytes")                                    \
  X(install_identity, "ShellDelegate.install_identity(leaf_der: bytes) -> bool")                      \
  X(delete_identity, "ShellDelegate.delete_identity() -> bool")

struct CheckedFunction {
  std::string_view name;
  std::string_view signature;
};

#define NORVALE_BINDING_ENTRY(name, signature) CheckedFunction{#name, signature},
inline constexpr std::array kCheckedFunctions = {NORVALE_BINDING_CHECKED_FUNCTIONS(NORVALE_BINDING_ENTRY)};
#undef NORVALE_BINDING_ENTRY
static_assert(kCheckedFunctions.size() == 33);

// FNV-1a over the signature text, folded to 16 bits.
constexpr uint16_t checksum(std::string_view signature) {
  uint32_t h = 2166136261u;
  for (char c : signature) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return static_cast<uint16_t>((h >> 16) ^ (h & 0xFFFFu));
}

constexpr std::array<uint16_t, kCheckedFunctions.size()> make_checksums() {
  std::array<uint16_t, kCheckedFunctions.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = checksum(kCheckedFunctions[i].signature);
  return out;
}

inline constexpr std::array<uint16_t, kCheckedFunctions.size()> kChecksums = make_checksums();

// ---- The core's exports ------------------------------------------------------------------
// Declared in this namespace for their types; their symbols are the plain C names.

extern "C" {

// Buffers.
NORVALE_BINDING_API ForeignBuffer norvale_core_buffer_alloc(uint64_t size, ForeignCallStatus* status);
NORVALE_BINDING_API ForeignBuffer norvale_core_buffer_from_bytes(ForeignByteSlice bytes, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_buffer_free(ForeignBuffer buffer, ForeignCallStatus* status);
// Grows the buffer so that `additional` more bytes fit after len; the returned buffer replaces it.
NORVALE_BINDING_API ForeignBuffer norvale_core_buffer_reserve(ForeignBuffer buffer, uint64_t additional,
                                                              ForeignCallStatus* status);

// The contract.
NORVALE_BINDING_API uint32_t norvale_core_binding_contract_version(void);
#define NORVALE_BINDING_DECLARE_CHECKSUM(name, signature) \
  NORVALE_BINDING_API uint16_t norvale_core_binding_checksum_##name(void);
NORVALE_BINDING_CHECKED_FUNCTIONS(NORVALE_BINDING_DECLARE_CHECKSUM)
#undef NORVALE_BINDING_DECLARE_CHECKSUM

// The callback table: a later registration replaces the earlier one.
NORVALE_BINDING_API void norvale_core_binding_register_shell_delegate(const ShellDelegateCallbackTable* table);

// The stateless policy commands: kind and request JSON as top-level texts (valid UTF-8), the
// answer JSON as a top-level text.
NORVALE_BINDING_API ForeignBuffer norvale_core_binding_core_policy(ForeignBuffer kind, ForeignBuffer request_json,
                                                                   ForeignCallStatus* status);

// The core object. `new` answers a pointer holding one reference for the caller (null with
// status 2 when the configuration does not decode); clone adds one and answers the same pointer;
// free drops one (a null pointer: status 2). Freeing does not shut the core down: shut it down
// first. Every method export takes a pointer carrying one reference and drops it on return, so
// a caller clones before each call.
NORVALE_BINDING_API void* norvale_core_binding_new(ForeignBuffer config, uint64_t delegate, ForeignCallStatus* status);
NORVALE_BINDING_API void* norvale_core_binding_clone(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_free(void* core, ForeignCallStatus* status);

NORVALE_BINDING_API void norvale_core_binding_attach_tun_fd(void* core, int32_t fd, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_detach_tun(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API int8_t norvale_core_binding_identity_adopt(void* core, ForeignBuffer leaf_der,
                                                               ForeignBuffer serial_hint, int64_t expires_hint_unix_ms,
                                                               ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_identity_note_server_rejected(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API ForeignBuffer norvale_core_binding_identity_status(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API uint32_t norvale_core_binding_identity_tick(void* core, ForeignBuffer resolved_ips,
                                                                ForeignCallStatus* status);
NORVALE_BINDING_API int8_t norvale_core_binding_is_healthy(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_note_portal_host(void* core, ForeignBuffer host, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_on_path_update(void* core, ForeignBuffer p, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_on_sleep(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_on_tls_advisory(void* core, int8_t active, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_on_wake(void* core, ForeignBuffer src, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_set_mode(void* core, ForeignBuffer mode, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_set_protection_enabled(void* core, int8_t on, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_set_warning_ca_trusted(void* core, int8_t trusted,
                                                                     ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_shutdown(void* core, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_binding_submit_packet(void* core, ForeignBuffer pkt, ForeignCallStatus* status);

// One DNS query resolved by the core; answers the handle of a future whose value is the answer
// as a byte string (a SERVFAIL when the core is shut down or drops the query). The query is
// routed on the first poll, so an answer from the cache is ready at that poll.
NORVALE_BINDING_API uint64_t norvale_core_binding_resolve(void* core, ForeignBuffer query_wire);

// Futures: poll until the continuation gets kPollReady, then complete (the value, or status 2
// with the failure, or status 3 once cancelled), then free. Free also abandons a future; cancel
// drops its work and makes it ready. An unknown handle is ignored (complete: status 2).
NORVALE_BINDING_API void norvale_core_future_poll(uint64_t future, FutureContinuation continuation,
                                                  uint64_t continuation_handle);
NORVALE_BINDING_API ForeignBuffer norvale_core_future_complete_buffer(uint64_t future, ForeignCallStatus* status);
NORVALE_BINDING_API void norvale_core_future_cancel(uint64_t future);
NORVALE_BINDING_API void norvale_core_future_free(uint64_t future);

}  // extern "C"

}  // namespace norvale::binding_contract
