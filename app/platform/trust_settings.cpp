/*
 * Keeps per-certificate trust settings as JSON records keyed by the hex SHA-256 of the
 * certificate, with one store for the user domain and one for the admin domain, in memory or as
 * files in a SecureFolder. TrustSettings routes copy, set and remove to the store of a domain
 * after first checking for injected failures. verdict reads the user store and then the admin
 * store. evaluate gathers anchors from the request, from the system anchors and from stored
 * records trusted for the policy, then verifies the leaf with OpenSSL at the wall time of the
 * Clocks. mu_ guards the injections, the evaluation count and the system anchors.
 */
#include "platform/trust_settings.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace norvale::app::platform {

using nlohmann::json;

namespace {

constexpr std::string_view kSuffix = ".trust";

// The store key is the lowercase-or-as-encoded hex of the SHA-256 of the certificate, so one
// certificate maps to one record per store.
std::string hash_of(const Certificate& certificate) { return hex_encode(certificate.sha256()); }

// ---- the file ----

json encode_policy(const TrustPolicy& policy) {
  json j = json::object();
  // Only an ssl policy writes server and host; basicX509 is stored as its kind alone.
  j["kind"] = policy.kind == TrustPolicy::Kind::ssl ? "ssl" : "basicX509";
  if (policy.kind == TrustPolicy::Kind::ssl) {
    j["server"] = policy.server;
    if (policy.host) j["host"] = *policy.host;
  }
  return j;
}

// Any unknown kind, a missing or non-boolean server, or a non-string host rejects the policy.
std::optional<TrustPolicy> decode_policy(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_string()) return std::nullopt;
  TrustPolicy policy;
  if (*kind == "basicX509") {
    policy.kind = TrustPolicy::Kind::basic_x509;
    return policy;
  }
  // A kind that is neither basicX509 nor ssl makes the policy undecodable.
  if (*kind != "ssl") return std::nullopt;
  const auto server = j.find("server");
  if (server == j.end() || !server->is_boolean()) return std::nullopt;
  policy.server = server->get<bool>();
  if (const auto host = j.find("host"); host != j.end()) {
    if (!host->is_string()) return std::nullopt;
    policy.host = host->get<std::string>();
  }
  return policy;
}

}  // namespace

// Optional entry fields are written only when set, so they read back as absent.
std::string encode_trust_settings_file(const TrustSettingsRecord& record) {
  json settings = json::array();
  for (const TrustSettingsEntry& entry : record.settings) {
    json e = json::object();
    if (entry.policy) e["policy"] = encode_policy(*entry.policy);
    if (entry.policy_string) e["policyString"] = *entry.policy_string;
    if (entry.result) e["result"] = *entry.result;
    settings.push_back(std::move(e));
  }
  json j = {{"format", 1}, {"certificate", hex_encode(record.certificate)}, {"settings", std::move(settings)}};
  // The replace handler writes invalid UTF-8 in strings as replacement characters, so dump does
  // not throw on such input.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<TrustSettingsRecord> decode_trust_settings_file(std::string_view text) {
  // Parsing with exceptions off yields a discarded value on bad JSON, which fails the object check
  // below.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto format = j.find("format");
  const auto certificate = j.find("certificate");
  const auto settings = j.find("settings");
  // Only format 1 is accepted.
  if (format == j.end() || !format->is_number_integer() || format->get<int64_t>() != 1) return std::nullopt;
  if (certificate == j.end() || !certificate->is_string() || settings == j.end() || !settings->is_array()) {
    return std::nullopt;
  }
  TrustSettingsRecord record;
  auto der = hex_decode(certificate->get<std::string>());
  // The hex must decode and parse as a certificate; otherwise the whole file is rejected.
  if (!der || !Certificate::create_with_data(*der)) return std::nullopt;
  record.certificate = std::move(*der);
  for (const json& e : *settings) {
    // One malformed entry rejects the whole record, not just that entry.
    if (!e.is_object()) return std::nullopt;
    TrustSettingsEntry entry;
    if (const auto policy = e.find("policy"); policy != e.end()) {
      entry.policy = decode_policy(*policy);
      if (!entry.policy) return std::nullopt;
    }
    if (const auto s = e.find("policyString"); s != e.end()) {
      if (!s->is_string()) return std::nullopt;
      entry.policy_string = s->get<std::string>();
    }
    if (const auto result = e.find("result"); result != e.end()) {
      if (!result->is_number_integer()) return std::nullopt;
      // An unsigned integer above INT64_MAX is rejected, so that get<int64_t> never wraps it into
      // a negative result.
      if (result->is_number_unsigned() && result->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      entry.result = result->get<int64_t>();
    }
    record.settings.push_back(std::move(entry));
  }
  return record;
}

// ---- stores ----

TrustSettingsStore::Read MemoryTrustSettingsStore::read(const std::string& hash) {
  std::lock_guard lock(mu_);
  const auto it = records_.find(hash);
  if (it == records_.end()) return {sec_status::item_not_found, std::nullopt};
  return {sec_status::success, it->second};
}

OSStatus MemoryTrustSettingsStore::write(const std::string& hash, const TrustSettingsRecord& record) {
  std::lock_guard lock(mu_);
  // Writing replaces any existing record for this hash.
  records_[hash] = record;
  return sec_status::success;
}

OSStatus MemoryTrustSettingsStore::erase(const std::string& hash) {
  std::lock_guard lock(mu_);
  // Erasing a hash that is not stored reports item_not_found.
  return records_.erase(hash) > 0 ? sec_status::success : sec_status::item_not_found;
}

std::vector<TrustSettingsRecord> MemoryTrustSettingsStore::all() {
  std::lock_guard lock(mu_);
  std::vector<TrustSettingsRecord> out;
  for (const auto& [hash, record] : records_) out.push_back(record);
  return out;
}

namespace {

// A denied folder maps to authorization_denied; every other problem maps to io.
OSStatus write_problem(SecureFolder::Problem problem) {
  return problem == SecureFolder::Problem::denied ? sec_status::authorization_denied : sec_status::io;
}

}  // namespace

TrustSettingsStore::Read FileTrustSettingsStore::read(const std::string& hash) {
  // A folder that is missing, unsafe or unreadable holds no settings this process may rely on.
  SecureFolder::Opened opened = folder_.open(false);
  // An unreadable or undecodable file reads as item_not_found, the same as a missing one.
  if (!opened.session) return {sec_status::item_not_found, std::nullopt};
  const auto text = opened.session->read(hash + std::string(kSuffix));
  auto record = text ? decode_trust_settings_file(*text) : std::nullopt;
  if (!record) return {sec_status::item_not_found, std::nullopt};
  return {sec_status::success, std::move(record)};
}

OSStatus FileTrustSettingsStore::write(const std::string& hash, const TrustSettingsRecord& record) {
  // Only write opens the folder with true, which lets the write go ahead when the folder does not
  // exist yet.
  SecureFolder::Opened opened = folder_.open(true);
  if (!opened.session) return write_problem(opened.problem);
  return opened.session->write(hash + std::string(kSuffix), encode_trust_settings_file(record)) ? sec_status::success
                                                                                                : sec_status::io;
}

OSStatus FileTrustSettingsStore::erase(const std::string& hash) {
  SecureFolder::Opened opened = folder_.open(false);
  if (!opened.session) {
    // A missing folder means there is nothing to erase, so it reports item_not_found; other open
    // problems map as they do for write.
    return opened.problem == SecureFolder::Problem::missing ? sec_status::item_not_found : write_problem(opened.problem);
  }
  const std::string name = hash + std::string(kSuffix);
  // The file is read first, so a missing file reports item_not_found instead of a removal failure.
  if (!opened.session->read(name)) return sec_status::item_not_found;
  return opened.session->remove(name) ? sec_status::success : sec_status::io;
}

std::vector<TrustSettingsRecord> FileTrustSettingsStore::all() {
  std::vector<TrustSettingsRecord> out;
  SecureFolder::Opened opened = folder_.open(false);
  if (!opened.session) return out;
  for (const auto& [name, text] : opened.session->read_all(kSuffix)) {
    // Files that fail to decode are skipped rather than failing the listing.
    if (auto record = decode_trust_settings_file(text)) out.push_back(std::move(*record));
  }
  return out;
}

TrustSettingsFolders TrustSettingsFolders::standard(const AppEnvironment& env) {
  return TrustSettingsFolders{env.application_support / "TrustSettings" / "user",
                              env.system_path("/var/lib/norvale/TrustSettings/admin")};
}

// ---- trust settings ----

TrustSettings::TrustSettings(std::shared_ptr<TrustSettingsStore> user, std::shared_ptr<TrustSettingsStore> admin,
                             std::shared_ptr<const Clocks> clocks)
    : user_(std::move(user)), admin_(std::move(admin)), clocks_(std::move(clocks)) {}

std::shared_ptr<TrustSettings> TrustSettings::in_memory(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<TrustSettings>(std::make_shared<MemoryTrustSettingsStore>(),
                                         std::make_shared<MemoryTrustSettingsStore>(), std::move(clocks));
}

std::shared_ptr<TrustSettings> TrustSettings::in_folders(const TrustSettingsFolders& folders,
                                                         std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<TrustSettings>(std::make_shared<FileTrustSettingsStore>(folders.user),
                                         std::make_shared<FileTrustSettingsStore>(folders.admin), std::move(clocks));
}

// Any domain other than user or admin has no store. Copy then reports item_not_found, while set
// and remove report write_permission.
TrustSettingsStore* TrustSettings::store_of(TrustDomain domain) const {
  switch (domain) {
    case TrustDomain::user:
      return user_.get();
    case TrustDomain::admin:
      return admin_.get();
    default:
      return nullptr;
  }
}

// Replaces any earlier injection for the same operation and domain.
void TrustSettings::inject(TrustOperation operation, TrustDomain domain, OSStatus status, int times) {
  std::lock_guard lock(mu_);
  injections_[{operation, domain}] = {status, times};
}

OSStatus TrustSettings::injected(TrustOperation operation, TrustDomain domain) {
  std::lock_guard lock(mu_);
  const auto it = injections_.find({operation, domain});
  // A count of zero means the injection is spent. A negative count is never decremented, so it
  // fails every call. For example, times 2 fails two calls, and the third succeeds.
  if (it == injections_.end() || it->second.second == 0) return sec_status::success;
  if (it->second.second > 0) --it->second.second;
  return it->second.first;
}

size_t TrustSettings::evaluation_count() const {
  std::lock_guard lock(mu_);
  return evaluations_;
}

void TrustSettings::set_system_anchors(std::vector<CertificateRef> anchors) {
  std::lock_guard lock(mu_);
  system_anchors_ = std::move(anchors);
}

TrustSettingsCopy TrustSettings::copy_trust_settings(const Certificate& certificate, TrustDomain domain) {
  if (OSStatus status = injected(TrustOperation::copy, domain); status != sec_status::success) return {status, {}};
  TrustSettingsStore* store = store_of(domain);
  if (store == nullptr) return {sec_status::item_not_found, {}};
  TrustSettingsStore::Read read = store->read(hash_of(certificate));
  // A missing record passes on the store's status, such as item_not_found.
  if (!read.record) return {read.status, {}};
  return {sec_status::success, std::move(read.record->settings)};
}

OSStatus TrustSettings::set_trust_settings(const Certificate& certificate, TrustDomain domain,
                                           const std::vector<TrustSettingsEntry>& settings) {
  if (OSStatus status = injected(TrustOperation::set, domain); status != sec_status::success) return status;
  TrustSettingsStore* store = store_of(domain);
  if (store == nullptr) return sec_status::write_permission;
  // The record keeps the certificate's DER next to its settings, so all() can rebuild the
  // certificate as an anchor.
  return store->write(hash_of(certificate), TrustSettingsRecord{certificate.der(), settings});
}

OSStatus TrustSettings::remove_trust_settings(const Certificate& certificate, TrustDomain domain) {
  if (OSStatus status = injected(TrustOperation::remove, domain); status != sec_status::success) return status;
  TrustSettingsStore* store = store_of(domain);
  if (store == nullptr) return sec_status::write_permission;
  return store->erase(hash_of(certificate));
}

namespace {

// An entry with no policy or no policy string matches on that field. Its policy string is compared
// with the request's host, and an unset host matches only an unset string.
bool applies(const TrustSettingsEntry& entry, const TrustPolicy& policy) {
  if (entry.policy && entry.policy->kind != policy.kind) return false;
  if (entry.policy_string && entry.policy_string != policy.host) return false;
  return true;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

}  // namespace

// Returns true or false from the first store with a record that decides, and nullopt when neither
// store decides.
std::optional<bool> TrustSettings::verdict(const Certificate& certificate, const TrustPolicy& policy) {
  const std::string hash = hash_of(certificate);
  // The user's settings come before the administrator's.
  for (TrustSettingsStore* store : {user_.get(), admin_.get()}) {
    const TrustSettingsStore::Read read = store->read(hash);
    if (!read.record) continue;
    // A record with an empty settings list trusts the certificate for every policy.
    if (read.record->settings.empty()) return true;
    for (const TrustSettingsEntry& entry : read.record->settings) {
      if (!applies(entry, policy)) continue;
      // An entry without a result counts as trust_root. A result that is neither trust nor deny
      // falls through to the next entry, and then to the admin store.
      const int64_t result = entry.result.value_or(trust_result::trust_root);
      if (result == trust_result::trust_root || result == trust_result::trust_as_root) return true;
      if (result == trust_result::deny) return false;
    }
  }
  return std::nullopt;
}

bool TrustSettings::evaluate(const TrustRequest& request) {
  std::vector<CertificateRef> system_anchors;
  {
    std::lock_guard lock(mu_);
    ++evaluations_;
    // The system anchors are copied under the lock, so the evaluation can run without holding mu_.
    system_anchors = system_anchors_;
  }
  // An empty chain or a null leaf fails, after the evaluation has been counted.
  if (request.certificates.empty() || !request.certificates.front()) return false;

  std::vector<CertificateRef> anchors = request.anchors;
  // Trust settings are skipped only when the request gives anchors and restricts evaluation to
  // them. Otherwise a denied certificate anywhere in the chain fails at once.
  if (request.anchors.empty() || !request.anchors_only) {
    for (const CertificateRef& cert : request.certificates) {
      if (cert && verdict(*cert, request.policy) == false) return false;
    }
    for (CertificateRef& anchor : system_anchors) {
      // A system anchor is kept unless it is explicitly denied, while a stored certificate becomes
      // an anchor only when it is explicitly trusted for this policy.
      if (anchor && verdict(*anchor, request.policy) != false) anchors.push_back(std::move(anchor));
    }
    for (TrustSettingsStore* store : {user_.get(), admin_.get()}) {
      for (const TrustSettingsRecord& record : store->all()) {
        CertificateRef cert = Certificate::create_with_data(record.certificate);
        if (cert && verdict(*cert, request.policy) == true) anchors.push_back(std::move(cert));
      }
    }
  }

  const Certificate& leaf = *request.certificates.front();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !chain || !ctx) return false;
  bool leaf_is_anchor = false;
  for (const CertificateRef& anchor : anchors) {
    if (!anchor) continue;
    // Notes whether the leaf itself is an anchor by comparing DER bytes.
    leaf_is_anchor = leaf_is_anchor || anchor->der() == leaf.der();
    if (X509_STORE_add_cert(store.get(), anchor->native()) != 1) return false;
  }
  for (size_t i = 1; i < request.certificates.size(); ++i) {
    // Certificates after the leaf are untrusted intermediates that OpenSSL may use to build the
    // chain; null entries are skipped.
    if (request.certificates[i] && sk_X509_push(chain.get(), request.certificates[i]->native()) <= 0) return false;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.native(), chain.get()) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // An anchor need not be self-signed: the chain ends at the first anchor.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity dates are checked against the wall clock of the Clocks, not the system time.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_seconds(clocks_->wall_now())));
  if (request.policy.kind == TrustPolicy::Kind::ssl) {
    // A leaf that is itself an anchor is not checked for the server or client purpose.
    if (!leaf_is_anchor) {
      X509_VERIFY_PARAM_set_purpose(param, request.policy.server ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    }
    // With a host set, OpenSSL also checks the name against the leaf; failing to set the host
    // fails the evaluation.
    if (request.policy.host && X509_VERIFY_PARAM_set1_host(param, request.policy.host->c_str(), request.policy.host->size()) != 1) {
      return false;
    }
  }
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace norvale::app::platform
