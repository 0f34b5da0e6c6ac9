// The core's persistent identity: the folder "identity" under the host's persist directory,
// holding the leaf certificate ("leaf.der", bare DER) and the enrollment bookkeeping
// ("meta.json", IdentityMeta). Every file is written to a unique temporary name, flushed to disk
// and renamed into place, so a reader sees a whole old or a whole new file, also after a crash.
// The store has no lock: the identity service serialises its writers, readers may run at any
// time. The loads never fail: unreadable files give no leaf and the all-default record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"
#include "norvale/types.h"

namespace norvale::identity::store {

// Times are wall-clock Unix milliseconds; 0 means never or not set.
struct IdentityMeta {
  uint32_t schema_version = 0;           // always written as 1; read without check
  std::string serial;                    // serial of the stored leaf as text
  int64_t expires_at_unix_ms = 0;        // notAfter of the stored leaf
  uint32_t ca_generation = 0;            // 1 after any successful enrollment
  int64_t last_attempt_unix_ms = 0;      // start of the last first enrollment or renewal
  int64_t last_recovery_unix_ms = 0;     // start of the last recovery enrollment
  int64_t last_recovery_success_unix_ms = 0;
  uint32_t consecutive_failures = 0;     // failed attempts since the last success (saturating)
  uint64_t floor_jitter_ms = 0;          // jitter of the long back-off, chosen once
  bool server_rejected = false;          // recovery pending: the server rejected the leaf
  bool keystore_wedged = false;          // recovery pending: the keystore cannot sign with its key
  std::string last_good_ip;              // the address that answered the last successful enrollment
  int64_t last_good_ip_unix_ms = 0;
  bool operator==(const IdentityMeta&) const = default;
};

// The compact "meta.json" text: the keys in declaration order, schema_version written as 1.
std::string encode_meta(const IdentityMeta& meta);
// Strict reading: missing keys take their defaults and unknown keys are ignored, but a repeated
// key, a value of the wrong type (null included), a number outside its field's range or
// malformed JSON gives the all-default record.
IdentityMeta decode_meta(std::string_view text);

class IdentityStore {
 public:
  // Touches no file.
  explicit IdentityStore(const std::string& persist_dir);

  const std::string& folder() const { return folder_; }

  // "leaf.der", then "meta.json" only when the leaf was written.
  Expected<void> save_identity(std::span<const uint8_t> leaf, const IdentityMeta& meta) const;
  Expected<void> save_meta(const IdentityMeta& meta) const;
  // None for a missing, unreadable or empty file.
  std::optional<Bytes> load_leaf() const;
  // A record without an expiry takes notAfter (and, when it has no serial, the serial) of a
  // stored leaf that parses; this filling is not written back.
  IdentityMeta load_meta() const;
  // Removes the temporary files of this store's writes that never finished (a writer killed
  // before its rename): "leaf.der." or "meta.json." + process id + "." + counter + ".tmp", of a
  // process that no longer runs, last changed a minute ago or more. Nothing else is touched;
  // errors are ignored.
  void remove_abandoned_temporaries() const;
  // Removes "leaf.der", then "meta.json"; a missing file counts as removed. On an error the
  // files after the failing one stay.
  Expected<void> remove() const;

 private:
  std::string folder_;
};

}  // namespace norvale::identity::store
