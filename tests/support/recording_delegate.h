// A host delegate for tests: records every callback under one lock (the core calls from several
// threads) and answers from a script. Defaults are the refusals: load absent unless stored,
// sign_tls empty, generate_keypair empty, install/protect/delete false. persist also stores
// the value, so a later load returns it, like a real host's store.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvale/types.h"

namespace norvale::testing {

class RecordingDelegate : public ShellDelegate {
 public:
  struct SignCall {
    Bytes data;
    SigScheme scheme;
  };
  using Signer = std::function<Bytes(const Bytes& data, SigScheme scheme)>;

  // ShellDelegate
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

  // Script.
  void store(const std::string& key, Bytes value);         // what load answers for key
  void store_text(const std::string& key, std::string_view text);
  void unstore(const std::string& key);
  void push_signature(Bytes signature);  // queued answers of sign_tls, used first, in order
  void set_signer(Signer signer);        // answers sign_tls once the queue is empty
  void set_keypair(Bytes public_key);    // every generate_keypair answers this
  void set_install_result(bool ok);
  void set_delete_result(bool ok);

  // What was recorded (copies, safe while the core runs).
  std::vector<Bytes> packets() const;
  std::vector<ProtectionState> states() const;
  std::vector<TelemetryEvent> events() const;
  std::vector<TelemetryEvent> events_with_key(std::string_view key) const;
  std::optional<TelemetryEvent> last_event(std::string_view key) const;
  std::vector<std::pair<std::string, Bytes>> persisted() const;  // every persist call, in order
  std::optional<Bytes> stored(const std::string& key) const;     // current store value
  std::vector<std::string> load_calls() const;
  std::vector<SignCall> sign_calls() const;
  std::vector<std::string> revalidations() const;
  std::vector<Bytes> installed_identities() const;
  std::vector<int32_t> protected_sockets() const;
  size_t rebuild_tun_count() const;
  size_t restart_service_count() const;
  size_t generate_keypair_count() const;
  size_t delete_identity_count() const;

  // Forgets the recorded calls; the script and the store stay.
  void clear_records();

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> packets_;
  std::vector<ProtectionState> states_;
  std::vector<TelemetryEvent> events_;
  std::vector<std::pair<std::string, Bytes>> persisted_;
  std::map<std::string, Bytes> store_;
  std::vector<std::string> load_calls_;
  std::vector<SignCall> sign_calls_;
  std::deque<Bytes> signatures_;
  Signer signer_;
  std::vector<std::string> revalidations_;
  std::vector<Bytes> installed_;
  std::vector<int32_t> protected_;
  Bytes keypair_;
  bool install_result_ = false;
  bool delete_result_ = false;
  size_t rebuild_tun_count_ = 0;
  size_t restart_service_count_ = 0;
  size_t generate_keypair_count_ = 0;
  size_t delete_identity_count_ = 0;
};

}  // namespace norvale::testing
