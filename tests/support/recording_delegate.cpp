/*
 * Implements the recording host delegate. Each ShellDelegate callback appends its arguments to a
 * vector or bumps a counter under the single mutex mu_, then returns the scripted answer kept in
 * the same state. Script setters and getters take the same lock and return copies, so tests can
 * read while core threads keep calling. The key-value store is shared by persist, load, store and
 * unstore, and clear_records leaves it and the script untouched.
 */
#include "support/recording_delegate.h"

namespace norvale::testing {

using Lock = std::lock_guard<std::mutex>;

void RecordingDelegate::write_packet(const Bytes& packet) {
  Lock l(mu_);
  packets_.push_back(packet);
}

bool RecordingDelegate::protect_socket(int32_t fd) {
  Lock l(mu_);
  protected_.push_back(fd);
  // Always reports failure to protect, but the fd is still recorded.
  return false;
}

// Each call is recorded first. A queued signature takes priority over the signer, and with neither
// one an empty signature is returned.
Bytes RecordingDelegate::sign_tls(const Bytes& data, SigScheme scheme) {
  Signer signer;
  {
    Lock l(mu_);
    sign_calls_.push_back({data, scheme});
    if (!signatures_.empty()) {
      Bytes sig = std::move(signatures_.front());
      signatures_.pop_front();
      return sig;
    }
    // The signer is copied so it can run after the lock is released and stays usable even if
    // set_signer replaces it in the meantime.
    signer = signer_;
  }
  // Outside the lock: a signer may be slow or inspect this delegate.
  return signer ? signer(data, scheme) : Bytes{};
}

void RecordingDelegate::request_revalidation(const std::string& reason) {
  Lock l(mu_);
  revalidations_.push_back(reason);
}

void RecordingDelegate::rebuild_tun() {
  Lock l(mu_);
  ++rebuild_tun_count_;
}

void RecordingDelegate::restart_service() {
  Lock l(mu_);
  ++restart_service_count_;
}

void RecordingDelegate::apply_state(ProtectionState state) {
  Lock l(mu_);
  states_.push_back(state);
}

void RecordingDelegate::emit_event(const TelemetryEvent& event) {
  Lock l(mu_);
  events_.push_back(event);
}

void RecordingDelegate::persist(const std::string& key, const Bytes& value) {
  Lock l(mu_);
  persisted_.emplace_back(key, value);
  // The store is written as well, so persist("k", v) followed by load("k") returns v. persisted_
  // keeps every call in order, duplicates included.
  store_[key] = value;
}

std::optional<Bytes> RecordingDelegate::load(const std::string& key) {
  Lock l(mu_);
  // The key is recorded even when it is absent from the store.
  load_calls_.push_back(key);
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

Bytes RecordingDelegate::generate_keypair() {
  Lock l(mu_);
  ++generate_keypair_count_;
  // The same bytes on every call, empty until set_keypair.
  return keypair_;
}

bool RecordingDelegate::install_identity(const Bytes& leaf_der) {
  Lock l(mu_);
  installed_.push_back(leaf_der);
  return install_result_;
}

bool RecordingDelegate::delete_identity() {
  Lock l(mu_);
  ++delete_identity_count_;
  return delete_result_;
}

// Scripts what load answers without recording a persist call.
void RecordingDelegate::store(const std::string& key, Bytes value) {
  Lock l(mu_);
  store_[key] = std::move(value);
}

void RecordingDelegate::store_text(const std::string& key, std::string_view text) {
  // Delegates to store, which takes the lock itself; this method holds none.
  store(key, Bytes(text.begin(), text.end()));
}

void RecordingDelegate::unstore(const std::string& key) {
  Lock l(mu_);
  store_.erase(key);
}

void RecordingDelegate::push_signature(Bytes signature) {
  Lock l(mu_);
  signatures_.push_back(std::move(signature));
}

void RecordingDelegate::set_signer(Signer signer) {
  Lock l(mu_);
  signer_ = std::move(signer);
}

void RecordingDelegate::set_keypair(Bytes public_key) {
  Lock l(mu_);
  keypair_ = std::move(public_key);
}

void RecordingDelegate::set_install_result(bool ok) {
  Lock l(mu_);
  install_result_ = ok;
}

void RecordingDelegate::set_delete_result(bool ok) {
  Lock l(mu_);
  delete_result_ = ok;
}

std::vector<Bytes> RecordingDelegate::packets() const {
  Lock l(mu_);
  return packets_;
}

std::vector<ProtectionState> RecordingDelegate::states() const {
  Lock l(mu_);
  return states_;
}

std::vector<TelemetryEvent> RecordingDelegate::events() const {
  Lock l(mu_);
  return events_;
}

// Filters under the lock and keeps the recorded order.
std::vector<TelemetryEvent> RecordingDelegate::events_with_key(std::string_view key) const {
  Lock l(mu_);
  std::vector<TelemetryEvent> out;
  for (const auto& e : events_)
    if (e.key == key) out.push_back(e);
  return out;
}

std::optional<TelemetryEvent> RecordingDelegate::last_event(std::string_view key) const {
  Lock l(mu_);
  // Scans from the newest entry so the last matching event is the one returned.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (it->key == key) return *it;
  return std::nullopt;
}

std::vector<std::pair<std::string, Bytes>> RecordingDelegate::persisted() const {
  Lock l(mu_);
  return persisted_;
}

std::optional<Bytes> RecordingDelegate::stored(const std::string& key) const {
  Lock l(mu_);
  auto it = store_.find(key);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RecordingDelegate::load_calls() const {
  Lock l(mu_);
  return load_calls_;
}

std::vector<RecordingDelegate::SignCall> RecordingDelegate::sign_calls() const {
  Lock l(mu_);
  return sign_calls_;
}

std::vector<std::string> RecordingDelegate::revalidations() const {
  Lock l(mu_);
  return revalidations_;
}

std::vector<Bytes> RecordingDelegate::installed_identities() const {
  Lock l(mu_);
  return installed_;
}

std::vector<int32_t> RecordingDelegate::protected_sockets() const {
  Lock l(mu_);
  return protected_;
}

size_t RecordingDelegate::rebuild_tun_count() const {
  Lock l(mu_);
  return rebuild_tun_count_;
}

size_t RecordingDelegate::restart_service_count() const {
  Lock l(mu_);
  return restart_service_count_;
}

size_t RecordingDelegate::generate_keypair_count() const {
  Lock l(mu_);
  return generate_keypair_count_;
}

size_t RecordingDelegate::delete_identity_count() const {
  Lock l(mu_);
  return delete_identity_count_;
}

void RecordingDelegate::clear_records() {
  Lock l(mu_);
  packets_.clear();
  states_.clear();
  events_.clear();
  persisted_.clear();
  load_calls_.clear();
  sign_calls_.clear();
  revalidations_.clear();
  installed_.clear();
  protected_.clear();
  // The store, signature queue, signer, keypair and install/delete results keep their scripted
  // values.
  rebuild_tun_count_ = restart_service_count_ = generate_keypair_count_ = delete_identity_count_ = 0;
}

}  // namespace norvale::testing
