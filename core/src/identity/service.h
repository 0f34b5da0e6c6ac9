// The device's mutual-TLS client certificate (the "leaf") for a core object: enrolls when none
// is stored, renews one that nears its expiry, re-enrolls when the server rejected the leaf or
// the keystore can no longer sign with its key, adopts a leaf the host already holds into an
// empty store, and takes over a host-held leaf that expires later than the stored one.
// - The private key never enters the core: the host makes the key pair, signs the certificate
//   request and installs the issued leaf (ShellDelegate::generate_keypair, sign_tls with
//   Pkcs1Sha256, install_identity). The enrollment call goes through an EnrollTransport.
// - Its memory is the identity store (leaf.der, meta.json); whether anything is due is the
//   policy's decision. Stored times are wall-clock Unix milliseconds; event times boot-clock.
// - Everything it does is reported straight to ShellDelegate::emit_event (suppressed 0, no rate
//   limit).
// One lock serialises every operation that reads and then writes the store; a tick holds it
// across its (up to three) calls and the sleeps between them, on the calling thread, and the host
// callbacks run under it: a callback must not call back into the service. status, current_leaf
// and stop take no lock.
// - stop (the core's shutdown) ends the tick's waits at once: a sleep, or a call in progress,
//   whose connection closes. A tick stopped that way installs nothing and counts no failure;
//   once a reply was read, the leaf is installed and saved whatever happens meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "identity/client.h"
#include "identity/policy.h"
#include "identity/stop.h"
#include "identity/store.h"
#include "norvale/types.h"

namespace norvale::identity::service {

inline constexpr uint32_t kCallsPerTick = 3;
inline constexpr uint64_t kSleepAfterFirstCallMs = 2'000;
inline constexpr uint64_t kSleepAfterSecondCallMs = 4'000;
inline constexpr uint32_t kJitterAtFailures = 9;
inline constexpr uint64_t kJitterRangeMs = 900'000;
inline constexpr int64_t kExpiringWarnMs = 604'800'000;   // 7 days
inline constexpr uint64_t kLastGoodIpFreshMs = 86'399'999;  // under 24 h
inline constexpr int64_t kAdoptFallbackLifetimeMs = 21'600'000;
inline constexpr std::string_view kSubjectPrefix = "Norvale Client ";

// What goes into every enrollment request, and the API host the enrollment client talks to.
struct IdentitySettings {
  std::string device_id;
  std::string platform;  // "android", "ios", "macos" or "windows"
  std::string app_version;
  std::string os_version;
  std::string api_host;
};

struct IdentityTickOutcome {
  enum class Kind : uint8_t {
    Idle = 0,           // nothing was due
    Rotated = 1,        // a new leaf was installed and stored
    AttemptFailed = 2,  // an attempt ran and failed, or its stamp could not be stored
    Stopped = 3,        // an attempt was due or running when the work was stopped
  };
  Kind kind = Kind::Idle;
  Bytes leaf;  // Rotated: the new leaf's DER
  bool operator==(const IdentityTickOutcome&) const = default;
};

// Blocks the calling thread between enrollment calls; tests pass their own. The service looks at
// its stop when the sleeper returns.
using Sleeper = std::function<void(uint64_t ms)>;

class IdentityService {
 public:
  // Keeps the arguments; the store is the folder "identity" of persist_dir. Touches no file.
  // An empty sleeper sleeps for real, until the stop.
  IdentityService(const std::string& persist_dir, IdentitySettings settings, SharedDelegate shell,
                  std::shared_ptr<client::EnrollTransport> transport, std::shared_ptr<const clock::WallClock> wall,
                  clock::SharedBootClock boot, Sleeper sleep = {});

  // One step of the enrollment life cycle. `addresses`: the API host's addresses as the host
  // resolved them; they follow the last good address (when it answered within 24 h).
  IdentityTickOutcome tick(const std::vector<std::string>& addresses);
  // Takes a host-held leaf into an empty store once the host's key signs; true when taken.
  bool adopt_if_empty(const Bytes& leaf_der, const std::string& serial_hint, int64_t expires_hint_unix_ms);
  // Replaces the stored leaf by a host-held one that expires later; true when replaced.
  bool reconcile_with_shell_leaf(const Bytes& leaf_der);
  // Mark the stored leaf for recovery; a repeated note changes nothing.
  void note_server_rejected();
  void note_keystore_wedged();
  // Forgets the identity in the core and in the host.
  void delete_identity();
  // Ends the waits of a tick in progress and of every later one; never undone. From any thread.
  void stop();
  IdentityStatus status() const;
  std::optional<Bytes> current_leaf() const;

  const store::IdentityStore& store() const { return store_; }
  const IdentitySettings& settings() const { return settings_; }

 private:
  void emit(std::string key, std::string message) const;
  // The enrollment itself (steps after the stamp); the issued leaf, or the error text.
  // `stopped` is set when the stop ended it at a wait.
  Expected<Bytes> enroll(policy::EnrollReason reason, store::IdentityMeta& meta,
                         const std::vector<std::string>& addresses, bool& stopped);
  std::vector<std::string> candidates(const store::IdentityMeta& meta, const std::vector<std::string>& addresses) const;
  void note_flag(bool store::IdentityMeta::*flag, std::string_view key, std::string_view message);

  store::IdentityStore store_;
  IdentitySettings settings_;
  SharedDelegate shell_;
  std::shared_ptr<client::EnrollTransport> transport_;
  std::shared_ptr<const clock::WallClock> wall_;
  clock::SharedBootClock boot_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  Sleeper sleep_;
  std::mutex mu_;
};

// The first 8 characters of a serial (all of it when shorter), as events show it.
std::string serial8(std::string_view serial);

}  // namespace norvale::identity::service
