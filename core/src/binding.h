// The core's side of the binding (the exports of norvale/binding_contract.h): buffers, the
// value encoding with the core's strict reading rules, the proxy that turns the registered
// callback table into a ShellDelegate, and the reference-counted object behind the pointer that
// the binding hands out.
//
// Reading is strict where the application's reading is lenient: a boolean byte other than 0 or
// 1, an optional tag other than 0 or 1, an enumeration number outside its cases, a negative
// count, text that is not UTF-8 inside a buffer, a read past the end and bytes left over are all
// failures with the system's texts. Every count is checked against the bytes left before
// anything is allocated for it. Writing a count beyond the signed 32-bit range is fatal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"
#include "fatal.h"
#include "norvale/binding_contract.h"
#include "norvale/core.h"
#include "norvale/types.h"

namespace norvale::binding {

using binding_contract::ForeignBuffer;
using binding_contract::ForeignCallStatus;
using binding_contract::ShellDelegateCallbackTable;

// ---- Buffers ------------------------------------------------------------------------------

inline constexpr ForeignBuffer kEmptyBuffer{0, 0, nullptr};

// A new buffer holding a copy of the bytes (the empty buffer for none).
ForeignBuffer buffer_from(std::span<const uint8_t> bytes);
ForeignBuffer buffer_from(std::string_view text);
void buffer_free(ForeignBuffer buffer);
// Buffers handed out and not yet freed, process-wide (tests check that none are left over).
uint64_t live_buffers();

// A buffer handed to the core: freed when this goes, whatever happened meanwhile.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(ForeignBuffer buffer) noexcept : buffer_(buffer) {}
  ~OwnedBuffer() { buffer_free(buffer_); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  // Its bytes; a failure for a buffer whose fields do not describe memory.
  Expected<std::span<const uint8_t>> bytes() const;
  // Hands the buffer on instead of freeing it.
  ForeignBuffer release() noexcept { return std::exchange(buffer_, kEmptyBuffer); }

 private:
  ForeignBuffer buffer_;
};

// Sets the status to code 2 with the text as its message.
void set_unexpected_error(ForeignCallStatus* status, std::string_view text);

// ---- Reading and writing ------------------------------------------------------------------

// Reads nested forms from a byte span in place. The first failure sticks: later reads return
// zero values and leave the failure text as it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool boolean();
  uint8_t u8();
  int32_t i32();
  uint32_t u32();
  int64_t i64();
  uint64_t u64();
  // A signed 32-bit count of items each at least `min_item_size` bytes long, checked against
  // the bytes left.
  size_t count(size_t min_item_size);
  // `n` bytes in place (empty after a failure).
  std::span<const uint8_t> take(size_t n);
  // A count and that many bytes, in place.
  std::span<const uint8_t> byte_string();
  // A count and that many bytes of UTF-8.
  std::string text();

  void fail(std::string text);
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  // Success when nothing failed and nothing is left over.
  Expected<void> finish() const;

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  bool failed_ = false;
  std::string failure_;
};

// Builds one buffer; what it holds is handed over by finish() without a copy.
class Writer {
 public:
  explicit Writer(size_t reserve = 0);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void u8(uint8_t v);
  void be32(uint32_t v);
  void be64(uint64_t v);
  void raw(std::span<const uint8_t> bytes);
  // A signed 32-bit count; beyond that range the core stops (nothing can encode it).
  void count(size_t n);
  ForeignBuffer finish();

 private:
  void grow(size_t more);
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Nested forms of every value that crosses. Records and enumerations keep their declared
// order; enumerations travel as their case number counted from 1.
void read(Reader& r, bool& out);
void read(Reader& r, int32_t& out);
void read(Reader& r, uint32_t& out);
void read(Reader& r, int64_t& out);
void read(Reader& r, uint64_t& out);
void read(Reader& r, std::string& out);
void read(Reader& r, Bytes& out);
void read(Reader& r, std::vector<std::string>& out);
void read(Reader& r, std::vector<Bytes>& out);
void read(Reader& r, std::optional<Bytes>& out);
void read(Reader& r, CoreMode& out);
void read(Reader& r, Platform& out);
void read(Reader& r, WakeSource& out);
void read(Reader& r, ProtectionState& out);
void read(Reader& r, SigScheme& out);
void read(Reader& r, CoreConfig& out);
void read(Reader& r, PathSnapshot& out);
void read(Reader& r, IdentityStatus& out);
void read(Reader& r, TelemetryEvent& out);

void write(Writer& w, bool v);
void write(Writer& w, int32_t v);
void write(Writer& w, uint32_t v);
void write(Writer& w, int64_t v);
void write(Writer& w, uint64_t v);
void write(Writer& w, std::string_view v);
void write(Writer& w, std::span<const uint8_t> v);
inline void write(Writer& w, const Bytes& v) { write(w, std::span<const uint8_t>(v)); }
void write(Writer& w, const std::vector<std::string>& v);
void write(Writer& w, const std::vector<Bytes>& v);
void write(Writer& w, const std::optional<Bytes>& v);
void write(Writer& w, CoreMode v);
void write(Writer& w, Platform v);
void write(Writer& w, WakeSource v);
void write(Writer& w, ProtectionState v);
void write(Writer& w, SigScheme v);
void write(Writer& w, const CoreConfig& v);
void write(Writer& w, const PathSnapshot& v);
void write(Writer& w, const IdentityStatus& v);
void write(Writer& w, const TelemetryEvent& v);

// A whole buffer holding one value: its nested form with nothing left over. (A top-level text
// is not read this way: it is the buffer's bare bytes.)
template <class T>
Expected<T> decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  T value{};
  read(r, value);
  if (auto done = r.finish(); !done) return std::move(done).failure();
  return value;
}

template <class T>
ForeignBuffer encode(const T& value) {
  Writer w;
  write(w, value);
  return w.finish();
}

// A byte string as a whole buffer, allocated once at its exact size.
ForeignBuffer encode(std::span<const uint8_t> bytes);

// A byte string as a whole buffer, in place.
Expected<std::span<const uint8_t>> decode_byte_string(std::span<const uint8_t> bytes);

// ---- The export boundary ------------------------------------------------------------------

// "Failed to convert arg '<name>': <reason>".
std::string conversion_failure(std::string_view arg, std::string_view reason);

// One argument buffer in its nested form, with the conversion text on failure.
template <class T>
Expected<T> lift_arg(std::string_view name, const OwnedBuffer& buffer) {
  auto bytes = buffer.bytes();
  if (!bytes) return fail(conversion_failure(name, bytes.error()));
  auto value = decode<T>(*bytes);
  if (!value) return fail(conversion_failure(name, value.error()));
  return value;
}

// Runs an export's body: a failure or any exception becomes status 2 with its text, and the
// export answers `zero`.
template <class T, class F>
T guarded(ForeignCallStatus* status, T zero, F&& body) noexcept {
  try {
    Expected<T> result = body();
    if (result) return std::move(*result);
    set_unexpected_error(status, result.error());
  } catch (const std::exception& e) {
    set_unexpected_error(status, e.what());
  } catch (...) {
    set_unexpected_error(status, "unknown internal fault");
  }
  return zero;
}

// Runs an export's body where nothing is expected to throw but memory may run out: anything
// thrown stops the process here rather than crossing into the caller.
template <class F>
decltype(auto) shielded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    fatal(std::string("binding export failed: ") + e.what());
  } catch (...) {
    fatal("binding export failed with an unknown exception");
  }
}

// ---- The callback table and its proxy -----------------------------------------------------

// The registered table, or null.
const ShellDelegateCallbackTable* registered_table();

// The core's ShellDelegate over the registered table for one delegate handle of the host. A
// call that breaks the table's contract (no table, a status other than 0, a result that does
// not decode) stops the process with the system's texts. Dropping the last reference releases
// the handle through the table's free entry, once.
class ShellDelegateProxy final : public ShellDelegate {
 public:
  explicit ShellDelegateProxy(uint64_t handle) : handle_(handle) {}
  ~ShellDelegateProxy() override;
  ShellDelegateProxy(const ShellDelegateProxy&) = delete;
  ShellDelegateProxy& operator=(const ShellDelegateProxy&) = delete;

  uint64_t handle() const { return handle_; }

  void write_packet(const Bytes& packet) override;
  bool protect_socket(int32_t fd) override;
  Bytes sign_tls(const Bytes& data, SigScheme scheme) override;
  void request_revalidation(const std::string& reason) override;
  void rebuild_tun() override;
  void restart_service() override;
  void apply_state(ProtectionState state) override;
  void emit_event(const TelemetryEvent& event) override;
  void persist(const std::string& key, const Bytes& value) override;
  std::optional<Bytes> load(const std::string& key) override;
  Bytes generate_keypair() override;
  bool install_identity(const Bytes& leaf_der) override;
  bool delete_identity() override;

 private:
  uint64_t handle_;
};

// ---- The object behind the binding's pointer ----------------------------------------------

// One core with its count of foreign references; the pointer is the same for every reference.
struct CoreObject {
  explicit CoreObject(Core c) : core(std::move(c)) {}
  std::atomic<uint64_t> refs{1};
  Core core;
};

// One reference taken over from the foreign side (a pointer it passed to an export), dropped
// when this goes; the object ends with its last reference.
class CoreRef {
 public:
  CoreRef() = default;
  explicit CoreRef(void* pointer) noexcept : object_(static_cast<CoreObject*>(pointer)) {}
  ~CoreRef() { reset(); }
  CoreRef(CoreRef&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  CoreRef& operator=(CoreRef&& o) noexcept {
    if (this != &o) {
      reset();
      object_ = std::exchange(o.object_, nullptr);
    }
    return *this;
  }
  CoreRef(const CoreRef&) = delete;
  CoreRef& operator=(const CoreRef&) = delete;

  // The core; a failure for the null pointer.
  Expected<Core*> core() const;
  void reset() noexcept;

 private:
  CoreObject* object_ = nullptr;
};

// How norvale_core_binding_new builds its core. Tests and benchmarks put in their own clock,
// transports or loopback resolvers; an empty factory restores Core(config, delegate).
using CoreFactory = std::function<Core(CoreConfig, SharedDelegate)>;
void set_core_factory(CoreFactory factory);

// Futures of norvale_core_binding_resolve not yet freed (tests check that none are left over).
uint64_t live_futures();

}  // namespace norvale::binding
