// The registered callback table and the ShellDelegate proxy over it. A host answers every
// callback with status 0 and a well-formed result; anything else is a broken contract the core
// cannot recover from, so the process stops with the text of what broke.
#include <string>

#include "binding.h"
#include "fatal.h"

namespace norvale::binding {

namespace {

// Null until a table is registered. Only the pointer is stored, so the host keeps the table itself
// alive. The release store in registration pairs with the acquire loads here.
std::atomic<const ShellDelegateCallbackTable*> g_table{nullptr};

// Every proxy call except the destructor goes through this, so calling back before registration
// stops the process.
const ShellDelegateCallbackTable& table() {
  const ShellDelegateCallbackTable* t = g_table.load(std::memory_order_acquire);
  if (!t) fatal("Callback interface failure: no ShellDelegate callback table is registered");
  return *t;
}

// Starts at success with an empty error buffer, so a callee that leaves the status untouched reads
// as success.
ForeignCallStatus fresh_status() { return ForeignCallStatus{binding_contract::kCallSuccess, kEmptyBuffer}; }

// Runs one table entry; an exception thrown through it is the host's broken contract too.
template <class F>
void call_entry(F&& entry) {
  try {
    entry();
  } catch (...) {
    fatal("Callback interface failure: an exception escaped a callback entry");
  }
}

// Success returns at once. kCallError stops the process after freeing the error buffer unread,
// because no entry here declares an error. Any other code is taken as a failure whose buffer holds
// the message text.
void check(ForeignCallStatus& status) {
  if (status.code == binding_contract::kCallSuccess) return;
  if (status.code == binding_contract::kCallError) {
    buffer_free(status.error_buf);
    fatal("Callback interface method returned unexpected error");
  }
  std::string text;
  {
    // The owned buffer is released when this block ends, before fatal runs. If its bytes cannot be
    // read, the message is empty.
    OwnedBuffer message(status.error_buf);
    if (auto bytes = message.bytes()) text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  fatal("Callback interface failure: " + text);
}

// Booleans cross as one byte, and only 0 or 1 is accepted: a 2 stops the process instead of being
// read as true.
bool lift_result(int8_t byte) {
  if (byte != 0 && byte != 1) fatal("Callback interface failure: unexpected byte for Boolean");
  return byte == 1;
}

template <class T>
T lift_result(ForeignBuffer buffer) {
  // The host's result buffer is owned from here, so it is freed on every path, including the
  // decode failures that stop the process.
  OwnedBuffer owned(buffer);
  auto bytes = owned.bytes();
  if (!bytes) fatal("Callback interface failure: " + bytes.error());
  auto value = decode<T>(*bytes);
  if (!value) fatal("Callback interface failure: " + value.error());
  return std::move(*value);
}

// Text crosses the boundary as a buffer of the string's raw bytes.
ForeignBuffer text_buffer(const std::string& text) { return buffer_from(std::string_view(text)); }

}  // namespace

// Unlike table(), this returns null when nothing is registered, and callers must check.
const ShellDelegateCallbackTable* registered_table() { return g_table.load(std::memory_order_acquire); }

// Releases the host's object behind handle_. With no table registered, nothing is called, so
// destruction never stops the process.
ShellDelegateProxy::~ShellDelegateProxy() {
  const ShellDelegateCallbackTable* t = registered_table();
  if (!t) return;
  call_entry([&] { t->free(handle_); });
}

void ShellDelegateProxy::write_packet(const Bytes& packet) {
  const auto& t = table();
  auto status = fresh_status();
  // The host gets the packet as an encoded buffer, and the result pointer is null because this
  // entry returns nothing.
  call_entry([&] { t.write_packet(handle_, encode(std::span<const uint8_t>(packet)), nullptr, &status); });
  check(status);
}

bool ShellDelegateProxy::protect_socket(int32_t fd) {
  const auto& t = table();
  auto status = fresh_status();
  // Defaults to 0, so a host that reports success without writing the byte reads as false.
  int8_t result = 0;
  call_entry([&] { t.protect_socket(handle_, fd, &result, &status); });
  check(status);
  return lift_result(result);
}

Bytes ShellDelegateProxy::sign_tls(const Bytes& data, SigScheme scheme) {
  const auto& t = table();
  auto status = fresh_status();
  ForeignBuffer result = kEmptyBuffer;
  call_entry([&] { t.sign_tls(handle_, encode(std::span<const uint8_t>(data)), encode(scheme), &result, &status); });
  check(status);
  return lift_result<Bytes>(result);
}

void ShellDelegateProxy::request_revalidation(const std::string& reason) {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.request_revalidation(handle_, text_buffer(reason), nullptr, &status); });
  check(status);
}

void ShellDelegateProxy::rebuild_tun() {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.rebuild_tun(handle_, nullptr, &status); });
  check(status);
}

void ShellDelegateProxy::restart_service() {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.restart_service(handle_, nullptr, &status); });
  check(status);
}

void ShellDelegateProxy::apply_state(ProtectionState state) {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.apply_state(handle_, encode(state), nullptr, &status); });
  check(status);
}

void ShellDelegateProxy::emit_event(const TelemetryEvent& event) {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.emit_event(handle_, encode(event), nullptr, &status); });
  check(status);
}

void ShellDelegateProxy::persist(const std::string& key, const Bytes& value) {
  const auto& t = table();
  auto status = fresh_status();
  call_entry([&] { t.persist(handle_, text_buffer(key), encode(std::span<const uint8_t>(value)), nullptr, &status); });
  check(status);
}

std::optional<Bytes> ShellDelegateProxy::load(const std::string& key) {
  const auto& t = table();
  auto status = fresh_status();
  ForeignBuffer result = kEmptyBuffer;
  call_entry([&] { t.load(handle_, text_buffer(key), &result, &status); });
  check(status);
  // The result decodes as an optional, so the host can report no stored value for the key
  // separately from an empty one.
  return lift_result<std::optional<Bytes>>(result);
}

Bytes ShellDelegateProxy::generate_keypair() {
  const auto& t = table();
  auto status = fresh_status();
  ForeignBuffer result = kEmptyBuffer;
  call_entry([&] { t.generate_keypair(handle_, &result, &status); });
  check(status);
  return lift_result<Bytes>(result);
}

bool ShellDelegateProxy::install_identity(const Bytes& leaf_der) {
  const auto& t = table();
  auto status = fresh_status();
  int8_t result = 0;
  call_entry([&] { t.install_identity(handle_, encode(std::span<const uint8_t>(leaf_der)), &result, &status); });
  check(status);
  return lift_result(result);
}

bool ShellDelegateProxy::delete_identity() {
  const auto& t = table();
  auto status = fresh_status();
  int8_t result = 0;
  call_entry([&] { t.delete_identity(handle_, &result, &status); });
  check(status);
  return lift_result(result);
}

}  // namespace norvale::binding

namespace norvale::binding_contract {

// A null table is accepted and clears the registration. After that, proxy calls stop the process
// and destructors skip free.
extern "C" void norvale_core_binding_register_shell_delegate(const ShellDelegateCallbackTable* table) {
  // A table with a gap would stop the core at the first call of that entry: refuse it now.
  if (table && (!table->write_packet || !table->protect_socket || !table->sign_tls || !table->request_revalidation ||
                !table->rebuild_tun || !table->restart_service || !table->apply_state || !table->emit_event ||
                !table->persist || !table->load || !table->generate_keypair || !table->install_identity ||
                !table->delete_identity || !table->free)) {
    fatal("Callback interface failure: the ShellDelegate callback table has an empty entry");
  }
  // Pairs with the acquire loads in table() and registered_table(), so a reader that sees the
  // pointer also sees the table's entries.
  binding::g_table.store(table, std::memory_order_release);
}

}  // namespace norvale::binding_contract
