/*
 * Adapts the host's C callback table to the core's ShellDelegate: each override checks for its
 * callback, turns core values into C arguments and turns the host's answer back, with a nonzero
 * status read as refusal. Identity operations go through a second table that
 * install_identity_callbacks publishes once by compare-exchange; identity() reads it with acquire
 * ordering, and the destructor frees it. Output from the host lands in fixed-size buffers lent by
 * the core, and load alone may retry once with a larger one.
 */
#include "ffi_c_delegate.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "ffi_c_records.h"

namespace norvale::ffi_c_delegate {
namespace {

// Hosts get a valid pointer even for an empty byte string (memcpy from NULL is undefined).
const uint8_t kNoBytes[1] = {0};

// The size passed alongside is 0 for an empty string, so the host reads nothing, but it still
// receives a non-null pointer.
const uint8_t* bytes_of(const Bytes& b) { return b.empty() ? kNoBytes : b.data(); }

}  // namespace

uint32_t scheme_code(SigScheme scheme) {
  switch (scheme) {
    case SigScheme::RsaPssSha256: return 0x0804;
    case SigScheme::RsaPssSha384: return 0x0805;
    case SigScheme::EcdsaP256Sha256: return 0x0403;
    case SigScheme::EcdsaP384Sha384: return 0x0503;
    case SigScheme::Ed25519: return 0x0807;
    case SigScheme::Pkcs1Sha256: return 0x0401;
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to SigScheme;
  // the host then sees 0.
  return 0;
}

std::string c_text(std::string_view text) {
  std::string out(text);
  // Erase-remove, so "a\0b" becomes "ab" and the host's C text holds every other byte instead of
  // stopping at the first NUL.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

CDelegate::CDelegate(const norvale_core_callbacks& callbacks, void* user_data)
    : callbacks_(callbacks), user_data_(user_data) {}

// Deleting null is a no-op when no table was installed; neither user data pointer is released
// here.
CDelegate::~CDelegate() { delete identity_.load(std::memory_order_acquire); }

bool CDelegate::install_identity_callbacks(const norvale_core_identity_callbacks& table, void* user_data) {
  auto* fresh = new IdentityTable{table, user_data};
  IdentityTable* expected = nullptr;
  // Succeeds only while the slot is still null; acq_rel makes the table's contents visible to
  // readers that load it with acquire in identity().
  if (identity_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  // The losing table was never published, so freeing it here cannot affect a reader.
  delete fresh;
  return false;
}

void CDelegate::write_packet(const Bytes& packet) {
  if (callbacks_.write_packet) callbacks_.write_packet(user_data_, bytes_of(packet), packet.size());
}

bool CDelegate::protect_socket(int32_t fd) {
  if (!callbacks_.protect_socket) return true;
  return callbacks_.protect_socket(user_data_, fd) != 0;
}

Bytes CDelegate::sign_tls(const Bytes& data, SigScheme scheme) {
  if (!callbacks_.sign_tls) return {};
  Bytes signature(kSignatureCapacity, 0);
  size_t length = 0;
  const int32_t rc = callbacks_.sign_tls(user_data_, bytes_of(data), data.size(), scheme_code(scheme),
                                         signature.data(), signature.size(), &length);
  // A length above 1,024 claims more bytes than the buffer holds, so it is refused rather than
  // trusted; the empty result is the refusal.
  if (rc != 0 || length > kSignatureCapacity) return {};
  signature.resize(length);
  return signature;
}

void CDelegate::request_revalidation(const std::string& reason) {
  if (callbacks_.request_revalidation) callbacks_.request_revalidation(user_data_, c_text(reason).c_str());
}

void CDelegate::rebuild_tun() {
  if (callbacks_.rebuild_tun) callbacks_.rebuild_tun(user_data_);
}

void CDelegate::restart_service() {
  if (callbacks_.restart_service) callbacks_.restart_service(user_data_);
}

void CDelegate::apply_state(ProtectionState state) {
  if (callbacks_.apply_state) callbacks_.apply_state(user_data_, static_cast<uint8_t>(state));
}

void CDelegate::emit_event(const TelemetryEvent& event) {
  if (callbacks_.emit_event) callbacks_.emit_event(user_data_, c_text(ffi_c_records::event_json(event)).c_str());
}

void CDelegate::persist(const std::string& key, const Bytes& value) {
  if (callbacks_.persist) callbacks_.persist(user_data_, c_text(key).c_str(), bytes_of(value), value.size());
}

std::optional<Bytes> CDelegate::load(const std::string& key) {
  if (!callbacks_.load) return std::nullopt;
  const std::string k = c_text(key);
  Bytes value(kLoadCapacity, 0);
  size_t length = 0;
  const int32_t rc = callbacks_.load(user_data_, k.c_str(), value.data(), value.size(), &length);
  // Fits the first buffer: trim the 4,096 bytes down to what the host wrote.
  if (rc == 0 && length <= kLoadCapacity) {
    value.resize(length);
    return value;
  }
  // Only status 0 or 2 with a length over 4,096 leads to a retry; for example, 2 with 6,000
  // retries with 6,000 bytes, while 2 with 100 gives nothing.
  if ((rc != 0 && rc != 2) || length <= kLoadCapacity) return std::nullopt;
  // One more call with exactly the length the host needs; never a third.
  try {
    // The length comes from the host and may be huge, so an allocation failure becomes "nothing"
    // instead of an exception.
    value.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  const size_t capacity = length;
  length = 0;
  // The second answer must be 0 and fit the exact buffer; anything else gives nothing.
  if (callbacks_.load(user_data_, k.c_str(), value.data(), capacity, &length) != 0 || length > capacity) {
    return std::nullopt;
  }
  value.resize(length);
  return value;
}

Bytes CDelegate::generate_keypair() {
  const IdentityTable* table = identity();
  if (!table || !table->callbacks.generate_keypair) return {};
  Bytes key(kPublicKeyCapacity, 0);
  size_t length = 0;
  const int32_t rc = table->callbacks.generate_keypair(table->user_data, key.data(), key.size(), &length);
  // A zero length is also refused, because the empty key is this operation's refusal value.
  if (rc != 0 || length == 0 || length > kPublicKeyCapacity) return {};
  key.resize(length);
  return key;
}

bool CDelegate::install_identity(const Bytes& leaf_der) {
  const IdentityTable* table = identity();
  if (!table || !table->callbacks.install_identity) return false;
  // Only status 0 counts as installed.
  return table->callbacks.install_identity(table->user_data, bytes_of(leaf_der), leaf_der.size()) == 0;
}

bool CDelegate::delete_identity() {
  const IdentityTable* table = identity();
  if (!table || !table->callbacks.delete_identity) return false;
  return table->callbacks.delete_identity(table->user_data) == 0;
}

}  // namespace norvale::ffi_c_delegate
