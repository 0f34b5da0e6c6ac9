#include "identity/service.h"

#include <limits>
#include <utility>
#include <variant>

#include "identity/der.h"
#include "utf8.h"

namespace norvale::identity::service {
namespace {

using policy::EnrollReason;
using store::IdentityMeta;

uint32_t saturating_increment(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

// Whether `later` is at most `window` ms after `earlier`, read as an unsigned difference: a
// stamp in the future never counts, and no stored value can overflow the arithmetic.
bool within(int64_t later, int64_t earlier, uint64_t window) {
  return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier) <= window;
}

}  // namespace

std::string serial8(std::string_view serial) {
  size_t chars = 0;
  for (size_t i = 0; i < serial.size(); ++i) {
    // Count characters, not bytes: a continuation byte never starts one.
    if ((static_cast<uint8_t>(serial[i]) & 0xC0) == 0x80) continue;
    if (chars == 8) return std::string(serial.substr(0, i));
    ++chars;
  }
  return std::string(serial);
}

IdentityService::IdentityService(const std::string& persist_dir, IdentitySettings settings, SharedDelegate shell,
                                 std::shared_ptr<client::EnrollTransport> transport,
                                 std::shared_ptr<const clock::WallClock> wall, clock::SharedBootClock boot,
                                 Sleeper sleep)
    : store_(persist_dir),
      settings_(std::move(settings)),
      shell_(std::move(shell)),
      transport_(std::move(transport)),
      wall_(std::move(wall)),
      boot_(std::move(boot)),
      sleep_(sleep ? std::move(sleep) : Sleeper([stop = stop_](uint64_t ms) { (void)stop->wait_for(ms); })) {
  store_.remove_abandoned_temporaries();
}

void IdentityService::emit(std::string key, std::string message) const {
  // Messages quote the host's and the server's texts; an event is UTF-8 whatever they held.
  if (!utf8::valid(message)) message = utf8::decode_lossy(message);
  shell_->emit_event(TelemetryEvent{std::move(key), std::move(message), 0, boot_->now_ms()});
}

std::vector<std::string> IdentityService::candidates(const IdentityMeta& meta,
                                                     const std::vector<std::string>& addresses) const {
  std::vector<std::string> out;
  if (!meta.last_good_ip.empty() && within(wall_->now_unix_ms(), meta.last_good_ip_unix_ms, kLastGoodIpFreshMs)) {
    out.push_back(meta.last_good_ip);
  }
  for (const auto& a : addresses) {
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  return out;
}

IdentityTickOutcome IdentityService::tick(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mu_);
  IdentityMeta meta = store_.load_meta();
  const bool has_leaf = store_.load_leaf().has_value();
  const int64_t now = wall_->now_unix_ms();
  const auto decision = policy::decide(meta, has_leaf, now);
  if (decision.kind != policy::IdentityDecision::Kind::EnrollNow) return {};
  if (stop_->raised()) return {IdentityTickOutcome::Kind::Stopped, {}};
  const EnrollReason reason = decision.reason;

  // The stamp goes to disk before anything else: without it the policy could not space
  // attempts, so an unwritable store makes no call at all.
  if (policy::is_recovery(reason)) {
    meta.last_recovery_unix_ms = now;
  } else {
    meta.last_attempt_unix_ms = now;
  }
  if (!store_.save_meta(meta)) {
    meta.consecutive_failures = saturating_increment(meta.consecutive_failures);
    (void)store_.save_meta(meta);
    emit("identity.store_unwritable", "could not persist the attempt stamp; backing off");
    return {IdentityTickOutcome::Kind::AttemptFailed, {}};
  }

  bool stopped = false;
  auto issued = enroll(reason, meta, addresses, stopped);
  if (issued) return {IdentityTickOutcome::Kind::Rotated, std::move(issued).value()};
  // Stopping is nobody's failure: the stamp stays, as the attempt did begin, and nothing else.
  if (stopped) return {IdentityTickOutcome::Kind::Stopped, {}};

  meta.consecutive_failures = saturating_increment(meta.consecutive_failures);
  if (meta.consecutive_failures == kJitterAtFailures && meta.floor_jitter_ms == 0) {
    meta.floor_jitter_ms = boot_->now_ms() % kJitterRangeMs;
  }
  (void)store_.save_meta(meta);
  emit("identity.attempt_failed", "reason=" + std::string(policy::name(reason)) + " err=" + issued.error());
  const int64_t expires = meta.expires_at_unix_ms;
  if (has_leaf && expires != 0 && (expires <= now || within(expires, now, kExpiringWarnMs))) {
    emit("identity.expiring_warn", "renewal failing inside the warn window");
  }
  return {IdentityTickOutcome::Kind::AttemptFailed, {}};
}

Expected<Bytes> IdentityService::enroll(EnrollReason reason, IdentityMeta& meta,
                                        const std::vector<std::string>& addresses, bool& stopped) {
  // A new key pair every attempt; the host keeps it apart from its current identity until the
  // leaf is installed.
  const Bytes spki = shell_->generate_keypair();
  if (spki.empty()) return fail("keypair generation failed in the platform keystore");
  const Bytes info = der::csr_info(std::string(kSubjectPrefix) + settings_.device_id, spki);
  const Bytes signature = shell_->sign_tls(info, SigScheme::Pkcs1Sha256);
  if (signature.empty()) return fail("CSR signing failed in the platform keystore");

  client::EnrollRequest request;
  request.csr = der::csr(info, signature);
  request.device_id = settings_.device_id;
  request.platform = settings_.platform;
  request.app_version = settings_.app_version;
  request.os_version = settings_.os_version;
  request.addresses = candidates(meta, addresses);
  // Renewals and server rejections prove who we are with the leaf we hold; a first enrollment
  // has none, and a wedged keystore could not sign for it.
  if (reason == EnrollReason::Renewal || reason == EnrollReason::ServerRejected) request.current_leaf = store_.load_leaf();
  request.stop = stop_;

  std::optional<client::EnrollReply> reply;
  std::string error;
  const auto stopped_here = [&] {
    stopped = stop_->raised();
    return stopped;
  };
  for (uint32_t call = 1; call <= kCallsPerTick; ++call) {
    if (stopped_here()) return fail("stopped");
    auto result = transport_->enroll(request);
    if (auto* got = std::get_if<client::EnrollReply>(&result)) {
      reply = std::move(*got);
      break;
    }
    auto& refusal = std::get<client::EnrollError>(result);
    if (auto* failed = std::get_if<client::CallFailed>(&refusal)) {
      error = std::move(failed->text);
    } else {
      const auto& status = std::get<client::HttpStatus>(refusal);
      error = "http " + std::to_string(status.status) + " " + status.code;
      if (status.status == 409) {
        emit("identity.conflict", "device_already_enrolled: server refused re-issue (recovery flow required)");
      }
      // The server will answer the same again: only rate limits and server faults are retried.
      if (status.status >= 400 && status.status <= 499 && status.status != 429) return fail(error);
    }
    // A call that ended without a reply may have ended because of the stop.
    if (stopped_here()) return fail("stopped");
    if (call < kCallsPerTick) sleep_(call == 1 ? kSleepAfterFirstCallMs : kSleepAfterSecondCallMs);
  }
  if (!reply) return fail(error);

  auto der = der::pem_to_der(reply->certificate);
  if (!der) return fail("unparseable certificate PEM");
  auto cert = der::parse_cert(*der);
  if (!cert) return fail("unparseable certificate DER");
  if (cert->spki != spki) return fail("server did not sign our CSR (public key mismatch)");
  if (!shell_->install_identity(*der)) return fail("platform keystore did not persist the identity");

  meta.serial = reply->serial;
  meta.expires_at_unix_ms = der::parse_rfc3339_ms(reply->expires_at).value_or(cert->not_after_unix_ms);
  if (!reply->peer.empty()) {
    meta.last_good_ip = reply->peer;
    meta.last_good_ip_unix_ms = wall_->now_unix_ms();
  }
  const int64_t done = wall_->now_unix_ms();
  meta.server_rejected = false;
  meta.keystore_wedged = false;
  meta.ca_generation = 1;
  meta.consecutive_failures = 0;
  if (policy::is_recovery(reason)) meta.last_recovery_success_unix_ms = done;
  if (!store_.save_identity(*der, meta)) emit("identity.store_write_failed", "meta persisted lazily via adoption");

  static constexpr std::string_view kSuccess[] = {"identity.enrolled", "identity.renewed", "identity.recovered",
                                                  "identity.recovered"};
  emit(std::string(kSuccess[static_cast<size_t>(reason)]),
       "reason=" + std::string(policy::name(reason)) + " serial=" + serial8(meta.serial));
  return std::move(*der);
}

bool IdentityService::adopt_if_empty(const Bytes& leaf_der, const std::string& serial_hint,
                                     int64_t expires_hint_unix_ms) {
  // An empty leaf would be stored as no leaf at all: nothing to adopt.
  if (leaf_der.empty()) return false;
  std::lock_guard lock(mu_);
  if (store_.load_leaf()) return false;
  // The leaf is only worth taking when the host's key for it still signs.
  if (shell_->sign_tls(Bytes(32, 0), SigScheme::RsaPssSha256).empty()) {
    emit("identity.adopt_unsignable", "adopted leaf key unusable; deferring to enrollment");
    return false;
  }
  const auto cert = der::parse_cert(leaf_der);
  IdentityMeta meta = store_.load_meta();
  if (!serial_hint.empty()) {
    // The host's hint is stored, reported and sent on as text: any bytes become UTF-8 here.
    meta.serial = utf8::decode_lossy(serial_hint);
  } else {
    meta.serial = cert ? cert->serial : std::string();
  }
  if (expires_hint_unix_ms != 0) {
    meta.expires_at_unix_ms = expires_hint_unix_ms;
  } else if (cert && cert->not_after_unix_ms != 0) {
    meta.expires_at_unix_ms = cert->not_after_unix_ms;
  } else {
    meta.expires_at_unix_ms = wall_->now_unix_ms() + kAdoptFallbackLifetimeMs;
  }
  if (!store_.save_identity(leaf_der, meta)) return false;
  emit("identity.adopted", "serial=" + serial8(meta.serial));
  return true;
}

bool IdentityService::reconcile_with_shell_leaf(const Bytes& leaf_der) {
  if (leaf_der.empty()) return false;
  std::lock_guard lock(mu_);
  const auto stored = store_.load_leaf();
  if (!stored || *stored == leaf_der) return false;
  const auto shell_cert = der::parse_cert(leaf_der);
  const auto stored_cert = der::parse_cert(*stored);
  if (!shell_cert || !stored_cert) return false;
  if (shell_cert->not_after_unix_ms <= stored_cert->not_after_unix_ms) return false;
  IdentityMeta meta = store_.load_meta();
  meta.serial = shell_cert->serial;
  meta.expires_at_unix_ms = shell_cert->not_after_unix_ms;
  if (!store_.save_identity(leaf_der, meta)) {
    emit("identity.reconcile_write_failed", "shell leaf is fresher but the store write failed");
    return false;
  }
  emit("identity.reconciled_from_shell", "adopted a fresher shell-held leaf over the core store");
  return true;
}

void IdentityService::note_flag(bool IdentityMeta::*flag, std::string_view key, std::string_view message) {
  std::lock_guard lock(mu_);
  IdentityMeta meta = store_.load_meta();
  if (meta.*flag) return;
  meta.*flag = true;
  (void)store_.save_meta(meta);
  emit(std::string(key), std::string(message));
}

void IdentityService::note_server_rejected() {
  note_flag(&IdentityMeta::server_rejected, "identity.server_rejected", "server rejected the client certificate");
}

void IdentityService::note_keystore_wedged() {
  note_flag(&IdentityMeta::keystore_wedged, "identity.keystore_wedged",
            "platform keystore cannot sign; re-enrollment scheduled");
}

void IdentityService::delete_identity() {
  std::lock_guard lock(mu_);
  (void)store_.remove();
  (void)shell_->delete_identity();
}

void IdentityService::stop() { stop_->raise(); }

IdentityStatus IdentityService::status() const {
  const IdentityMeta meta = store_.load_meta();
  IdentityStatus out;
  out.has_identity = store_.load_leaf().has_value();
  out.serial = meta.serial;
  out.expires_at_unix_ms = meta.expires_at_unix_ms;
  out.server_rejected = meta.server_rejected;
  out.keystore_wedged = meta.keystore_wedged;
  return out;
}

std::optional<Bytes> IdentityService::current_leaf() const { return store_.load_leaf(); }

}  // namespace norvale::identity::service
