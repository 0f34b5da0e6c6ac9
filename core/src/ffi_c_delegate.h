// CDelegate: the host's C callback tables as the core's ShellDelegate. Each operation becomes
// one C call (load sometimes two); a NULL member, or an identity table not yet installed, gives
// the operation's refusal. Buffers the core lends the host: 1,024 bytes for a signature, 2,048
// for a public key, 4,096 for a loaded value (then exactly one retry with the length the host
// asks for). Texts reach the host NUL-terminated with any NUL inside them removed; events as
// their JSON text. The adapter keeps no state besides the identity table, which is set once and
// atomically, so any number of threads may call through it; it never serialises the host's
// callbacks and never releases either user data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvale/norvale.h"
#include "norvale/types.h"

namespace norvale::ffi_c_delegate {

inline constexpr size_t kSignatureCapacity = 1'024;
inline constexpr size_t kPublicKeyCapacity = 2'048;
inline constexpr size_t kLoadCapacity = 4'096;

// The TLS SignatureScheme code point of the scheme (RsaPssSha256 is 0x0804).
uint32_t scheme_code(SigScheme scheme);
// The text as a C text receives it: every NUL byte removed.
std::string c_text(std::string_view text);

class CDelegate final : public ShellDelegate {
 public:
  CDelegate(const norvale_core_callbacks& callbacks, void* user_data);
  ~CDelegate() override;
  CDelegate(const CDelegate&) = delete;
  CDelegate& operator=(const CDelegate&) = delete;

  // Installs the identity table unless one is installed already (then false, and the first
  // one stays in force).
  bool install_identity_callbacks(const norvale_core_identity_callbacks& table, void* user_data);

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
  struct IdentityTable {
    norvale_core_identity_callbacks callbacks;
    void* user_data;
  };
  const IdentityTable* identity() const { return identity_.load(std::memory_order_acquire); }

  const norvale_core_callbacks callbacks_;
  void* const user_data_;
  std::atomic<IdentityTable*> identity_{nullptr};  // owned; set once
};

}  // namespace norvale::ffi_c_delegate
