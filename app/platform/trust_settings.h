// Trust settings and trust evaluation, the stand-in for the platform's SecTrustSettings* and
// SecTrust calls, on OpenSSL. It never reads or changes the machine's own trust store.
//
// Trust settings: for a certificate, per domain, a list of usage constraints
// (TrustSettingsEntry, the platform's dictionaries). Domains: user 0 and admin 1 are stored;
// the system domain 2 holds no settings (reads answer not found, writes -61) and stands for the
// system anchors a test injects.
//   copy    status -25300 when the domain holds no settings for the certificate;
//   set     replaces the certificate's settings in the domain (an empty list: trusted as a root
//           for everything);
//   remove  -25300 when there were none.
// Storage: MemoryTrustSettingsStore, or FileTrustSettingsStore: one SecureFolder per domain
// (0700, files 0600, atomic writes, a lock across processes), one file "<SHA-256 of the
// certificate>.trust" per certificate. The admin domain's folder lies under the system root and
// only root may write it: a process that may not gets -60005, as a user who does not authorise
// the change.
//
// Evaluation (SecTrustEvaluateWithError): the first certificate must chain, through the
// others, to an anchor, at the wall time of the clocks, for the policy's purpose and host name.
// Anchors: the request's anchors; unless the request is anchors-only (the platform's default
// once anchors are set) also the system anchors and each certificate the user or admin domain
// trusts as a root for the policy. A certificate in the chain whose settings deny it (result 3)
// fails the evaluation. A certificate that is itself an anchor is not held to the policy's
// purpose. Users are never asked anything here.
//
// Tests: inject(operation, domain, status, times) makes the next calls in that domain answer
// the status and do nothing; evaluation_count() tells how often evaluate ran. Every method may
// be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/secure_folder.h"
#include "platform/security.h"

namespace norvale::app::platform {

// SecPolicy: the basic X.509 policy, or SSL (SecPolicyCreateSSL with server and host name).
struct TrustPolicy {
  enum class Kind { basic_x509, ssl };
  Kind kind = Kind::ssl;
  bool server = true;                 // SSL: the certificate is a server's (else a client's)
  std::optional<std::string> host;    // SSL: the name it must carry; none: no name check
  static TrustPolicy ssl(bool server, std::optional<std::string> host = std::nullopt) {
    return TrustPolicy{Kind::ssl, server, std::move(host)};
  }
  bool operator==(const TrustPolicy&) const = default;
};

enum class TrustDomain : uint32_t { user = 0, admin = 1, system = 2 };

// kSecTrustSettingsResult values.
namespace trust_result {
inline constexpr int64_t invalid = 0;
inline constexpr int64_t trust_root = 1;
inline constexpr int64_t trust_as_root = 2;
inline constexpr int64_t deny = 3;
inline constexpr int64_t unspecified = 4;
}  // namespace trust_result

// One usage constraint; every key left out is absent from the dictionary.
struct TrustSettingsEntry {
  std::optional<TrustPolicy> policy;          // kSecTrustSettingsPolicy
  std::optional<std::string> policy_string;   // kSecTrustSettingsPolicyString
  std::optional<int64_t> result;              // kSecTrustSettingsResult
  bool operator==(const TrustSettingsEntry&) const = default;
};

struct TrustSettingsCopy {
  OSStatus status = sec_status::success;
  std::optional<std::vector<TrustSettingsEntry>> settings;  // when status is success
};

// What one domain holds for one certificate.
struct TrustSettingsRecord {
  Bytes certificate;                          // DER
  std::vector<TrustSettingsEntry> settings;
  bool operator==(const TrustSettingsRecord&) const = default;
};

// The settings of one domain, by the certificate's SHA-256 in hex.
class TrustSettingsStore {
 public:
  virtual ~TrustSettingsStore() = default;
  struct Read {
    OSStatus status = sec_status::success;   // -25300: none for that certificate
    std::optional<TrustSettingsRecord> record;
  };
  virtual Read read(const std::string& hash) = 0;
  virtual OSStatus write(const std::string& hash, const TrustSettingsRecord& record) = 0;
  // -25300 when there was none.
  virtual OSStatus erase(const std::string& hash) = 0;
  // Every record, for the anchors of an evaluation.
  virtual std::vector<TrustSettingsRecord> all() = 0;
};

class MemoryTrustSettingsStore final : public TrustSettingsStore {
 public:
  Read read(const std::string& hash) override;
  OSStatus write(const std::string& hash, const TrustSettingsRecord& record) override;
  OSStatus erase(const std::string& hash) override;
  std::vector<TrustSettingsRecord> all() override;

 private:
  std::mutex mu_;
  std::map<std::string, TrustSettingsRecord> records_;
};

class FileTrustSettingsStore final : public TrustSettingsStore {
 public:
  explicit FileTrustSettingsStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Read read(const std::string& hash) override;
  OSStatus write(const std::string& hash, const TrustSettingsRecord& record) override;
  OSStatus erase(const std::string& hash) override;
  std::vector<TrustSettingsRecord> all() override;

 private:
  SecureFolder folder_;
};

struct TrustSettingsFolders {
  std::filesystem::path user;
  std::filesystem::path admin;
  // The user's application-support folder "TrustSettings/user", and
  // "/var/lib/norvale/TrustSettings/admin" under the system root.
  static TrustSettingsFolders standard(const AppEnvironment& env);
};

// SecTrustCreateWithCertificates and the anchor calls, in one.
struct TrustRequest {
  std::vector<CertificateRef> certificates{};  // the certificate to evaluate first
  TrustPolicy policy{};
  std::vector<CertificateRef> anchors{};       // SecTrustSetAnchorCertificates
  bool anchors_only{true};                     // SecTrustSetAnchorCertificatesOnly, when anchors are set
};

enum class TrustOperation { copy, set, remove };

class TrustSettings {
 public:
  TrustSettings(std::shared_ptr<TrustSettingsStore> user, std::shared_ptr<TrustSettingsStore> admin,
                std::shared_ptr<const Clocks> clocks);
  static std::shared_ptr<TrustSettings> in_memory(std::shared_ptr<const Clocks> clocks);
  static std::shared_ptr<TrustSettings> in_folders(const TrustSettingsFolders& folders,
                                                   std::shared_ptr<const Clocks> clocks);

  TrustSettingsCopy copy_trust_settings(const Certificate& certificate, TrustDomain domain);
  OSStatus set_trust_settings(const Certificate& certificate, TrustDomain domain,
                              const std::vector<TrustSettingsEntry>& settings);
  OSStatus remove_trust_settings(const Certificate& certificate, TrustDomain domain);

  // SecTrustEvaluateWithError: true when trusted; false also for an empty request.
  bool evaluate(const TrustRequest& request);

  // The roots the system trusts by itself (none unless a test or the composition root sets them).
  void set_system_anchors(std::vector<CertificateRef> anchors);

  // ---- for tests ----
  void inject(TrustOperation operation, TrustDomain domain, OSStatus status, int times = 1);
  size_t evaluation_count() const;

 private:
  TrustSettingsStore* store_of(TrustDomain domain) const;
  OSStatus injected(TrustOperation operation, TrustDomain domain);
  // The settings' verdict for the certificate under the policy: trust, deny or none.
  std::optional<bool> verdict(const Certificate& certificate, const TrustPolicy& policy);

  std::shared_ptr<TrustSettingsStore> user_;
  std::shared_ptr<TrustSettingsStore> admin_;
  std::shared_ptr<const Clocks> clocks_;
  mutable std::mutex mu_;
  std::vector<CertificateRef> system_anchors_;
  std::map<std::pair<TrustOperation, TrustDomain>, std::pair<OSStatus, int>> injections_;
  size_t evaluations_ = 0;
};

// A trust-settings file's text, and the record of such a text (none for anything else,
// including a certificate that does not parse). Exposed for the fuzz target.
std::string encode_trust_settings_file(const TrustSettingsRecord& record);
std::optional<TrustSettingsRecord> decode_trust_settings_file(std::string_view text);

}  // namespace norvale::app::platform
