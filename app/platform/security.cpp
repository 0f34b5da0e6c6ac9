/*
 * Wraps OpenSSL for RSA keys, X.509 certificates, SHA-256, random bytes, v4 UUID strings and
 * X25519 key pairs. A Key owns one EVP_PKEY reference and frees it in its destructor; with_gate
 * takes another reference, so a gated copy shares the same key material. When a Key has a KeyGate,
 * that gate is consulted before export and before signing. A Certificate keeps both the parsed
 * X509 and its original DER, and its hash is taken over that DER. A missing SHA-256 or random
 * source is fatal; other failures return null or nullopt.
 */
#include "platform/security.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/fatal.h"

namespace norvale::app::platform {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct EntryFree {
  void operator()(X509_NAME_ENTRY* e) const { X509_NAME_ENTRY_free(e); }
};

// The DER an i2d_* function writes; none on failure.
template <class Out = Bytes, class T, class F>
std::optional<Out> to_der(const T* object, F i2d) {
  // The first call, with nullptr, only measures the length; the second writes and advances p, and
  // any other length counts as failure.
  const int len = i2d(object, nullptr);
  if (len <= 0) return std::nullopt;
  Out out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d(object, &p) != len) return std::nullopt;
  return out;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Collapses each run of whitespace into one space, drops leading and trailing whitespace, and
// uppercases only ASCII letters; for example "  ab \t c  " becomes "AB C".
std::string normalize_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (unsigned char c : text) {
    if (is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  }
  return out;
}

// Rebuilds the name entry by entry, with each text value normalized and stored as UTF8String,
// keeping attribute types and the grouping into multi-valued RDNs, then encodes it as DER. Names
// that differ only in case, spacing or string type therefore give the same bytes.
std::optional<Bytes> normalized_name(const X509_NAME* name) {
  if (name == nullptr) return std::nullopt;
  std::unique_ptr<X509_NAME, NameFree> out(X509_NAME_new());
  if (!out) return std::nullopt;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const int set = X509_NAME_ENTRY_set(entry);
    std::unique_ptr<X509_NAME_ENTRY, EntryFree> copy;
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer, which is freed right after it is copied into
    // normalized.
    const int utf8_len = ASN1_STRING_to_UTF8(&utf8, value);
    if (utf8_len >= 0) {
      const std::string normalized = normalize_text(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(utf8_len)));
      OPENSSL_free(utf8);
      copy.reset(X509_NAME_ENTRY_create_by_OBJ(nullptr, X509_NAME_ENTRY_get_object(entry), V_ASN1_UTF8STRING,
                                               reinterpret_cast<const unsigned char*>(normalized.data()),
                                               static_cast<int>(normalized.size())));
    } else {
      // A value that is no text (rare) is kept as it is.
      copy.reset(X509_NAME_ENTRY_dup(entry));
    }
    if (!copy) return std::nullopt;
    // A value of the same set as the one before joins its relative distinguished name.
    const int join = (i > 0 && set == previous_set) ? -1 : 0;
    if (X509_NAME_add_entry(out.get(), copy.get(), -1, join) != 1) return std::nullopt;
    previous_set = set;
  }
  return to_der(out.get(), i2d_X509_NAME);
}

}  // namespace

// ---- Key ----

Key::Key(evp_pkey_st* pkey, KeyClass key_class, std::shared_ptr<const KeyGate> gate)
    : pkey_(pkey), class_(key_class), gate_(std::move(gate)) {}

Key::~Key() { EVP_PKEY_free(pkey_); }

KeyRef Key::generate_rsa(int bits) {
  // Sizes outside 1024 to 8192 bits return null without trying to generate.
  if (bits < 1024 || bits > 8192) return nullptr;
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (pkey == nullptr) return nullptr;
  return KeyRef(new Key(pkey, KeyClass::private_key, nullptr));
}

// A private key's PKCS#1 DER goes through the RSA structure's own encoder and decoder: the
// generic ones copy the DER into buffers they free unwiped, these write and read the caller's
// buffer directly and keep the numbers in memory that is cleared when freed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
namespace {
EVP_PKEY* private_key_from_der(const unsigned char** p, long size) {
  RSA* rsa = d2i_RSAPrivateKey(nullptr, p, size);
  if (rsa == nullptr) return nullptr;
  EVP_PKEY* pkey = EVP_PKEY_new();
  // EVP_PKEY_assign_RSA did not take rsa if it failed, so both are freed separately.
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
    EVP_PKEY_free(pkey);
    RSA_free(rsa);
    return nullptr;
  }
  return pkey;
}

std::optional<SecretBytes> private_key_to_der(const EVP_PKEY* pkey) {
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
  if (rsa == nullptr) return std::nullopt;
  return to_der<SecretBytes>(rsa, i2d_RSAPrivateKey);
}
}  // namespace
#pragma GCC diagnostic pop

KeyRef Key::from_external_representation(std::span<const uint8_t> der, KeyClass key_class) {
  // Empty input and input over 64 KiB are refused before parsing.
  if (der.empty() || der.size() > 64 * 1024) return nullptr;
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = key_class == KeyClass::private_key
                       ? private_key_from_der(&p, static_cast<long>(der.size()))
                       : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return nullptr;
  // d2i leaves p after what it parsed, so trailing bytes are rejected, as is a key that is not
  // RSA.
  if (p != der.data() + der.size() || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return KeyRef(new Key(pkey, key_class, nullptr));
}

int Key::size_in_bits() const { return EVP_PKEY_get_bits(pkey_); }

// With no gate every use is allowed; with one, only when check returns success.
bool Key::allowed(KeyGate::Use use) const { return gate_ == nullptr || gate_->check(use) == sec_status::success; }

KeyRef Key::public_key() const {
  // A private key's public half is made by a round trip through its public DER, and it keeps this
  // key's gate.
  if (class_ == KeyClass::public_key) return with_gate(gate_);
  const Bytes der = public_key_bytes();
  KeyRef pub = from_external_representation(der, KeyClass::public_key);
  // A failed encoding gives empty Bytes, which from_external_representation rejects, so the result
  // is nullptr.
  return pub ? pub->with_gate(gate_) : nullptr;
}

Bytes Key::public_key_bytes() const { return to_der(pkey_, i2d_PublicKey).value_or(Bytes{}); }

std::optional<Bytes> Key::external_representation() const {
  if (!allowed(KeyGate::Use::export_key)) return std::nullopt;
  const std::optional<SecretBytes> der = export_der();
  if (!der) return std::nullopt;
  return Bytes(der->begin(), der->end());  // the caller's copy, asked for
}

std::optional<SecretBytes> Key::export_der() const {
  // i2d_PublicKey writes the encoding that d2i_PublicKey in from_external_representation reads
  // back.
  if (class_ == KeyClass::public_key) return to_der<SecretBytes>(pkey_, i2d_PublicKey);
  return private_key_to_der(pkey_);
}

std::optional<Bytes> Key::sign(SignatureAlgorithm algorithm, std::span<const uint8_t> message) const {
  if (class_ != KeyClass::private_key) return std::nullopt;
  if (!allowed(KeyGate::Use::sign)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // pctx belongs to ctx and is freed with it; padding is set on it after init and before signing.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey_) != 1) return std::nullopt;
  switch (algorithm) {
    case SignatureAlgorithm::rsa_pkcs1v15_sha256:
      if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return std::nullopt;
      break;
    case SignatureAlgorithm::rsa_pss_sha256:
      // TLS 1.3's rsa_pss_rsae_sha256: MGF1 with SHA-256, a salt as long as the digest.
      if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
        return std::nullopt;
      }
      break;
  }
  size_t len = 0;
  // The first call, with a null buffer, gives the maximum size; the second writes the signature
  // and sets len to its real size.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return std::nullopt;
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
  signature.resize(len);
  return signature;
}

KeyRef Key::with_gate(std::shared_ptr<const KeyGate> gate) const {
  // The reference is taken first because each Key frees its pointer when destroyed.
  EVP_PKEY_up_ref(pkey_);
  return KeyRef(new Key(pkey_, class_, std::move(gate)));
}

// ---- Certificate ----

Certificate::~Certificate() { X509_free(x509_); }

CertificateRef Certificate::create_with_data(std::span<const uint8_t> der) {
  // Input is capped at 1 MiB, and bytes left after the certificate are rejected below.
  if (der.empty() || der.size() > 1024 * 1024) return nullptr;
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) return nullptr;
  if (p != der.data() + der.size()) {
    X509_free(x509);
    return nullptr;
  }
  // The original DER is kept so that sha256() hashes exactly the bytes that were given.
  return CertificateRef(new Certificate(x509, Bytes(der.begin(), der.end())));
}

std::optional<Bytes> Certificate::normalized_subject_sequence() const { return normalized_name(X509_get_subject_name(x509_)); }

std::optional<Bytes> Certificate::normalized_issuer_sequence() const { return normalized_name(X509_get_issuer_name(x509_)); }

// Unlike the normalized forms, this is the issuer exactly as encoded; empty on failure.
Bytes Certificate::issuer_der() const { return to_der(X509_get_issuer_name(x509_), i2d_X509_NAME).value_or(Bytes{}); }

std::optional<Bytes> Certificate::serial_number_data() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_);
  if (serial == nullptr) return std::nullopt;
  auto der = to_der(serial, i2d_ASN1_INTEGER);
  if (!der || der->size() < 2) return std::nullopt;
  // Skip the tag and the length octets.
  size_t header = 2;
  // In DER, a length byte with 0x80 set gives the count of length bytes that follow; a 20-byte
  // serial is 02 14 followed by the serial (header 2), a 200-byte one is 02 81 C8 (header 3). The
  // content keeps any leading zero sign byte.
  if ((*der)[1] & 0x80) header += (*der)[1] & 0x7F;
  if (header > der->size()) return std::nullopt;
  return Bytes(der->begin() + static_cast<std::ptrdiff_t>(header), der->end());
}

std::optional<Date> Certificate::not_after() const {
  const ASN1_TIME* time = X509_get0_notAfter(x509_);
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC.
  const time_t seconds = timegm(&tm);
  return date_from_unix_seconds(static_cast<double>(seconds));
}

std::optional<std::string> Certificate::subject_common_name() const {
  const X509_NAME* name = X509_get_subject_name(x509_);
  // Only the first common-name entry is returned.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

KeyRef Certificate::public_key() const {
  const EVP_PKEY* pkey = X509_get0_pubkey(x509_);
  // A certificate whose key is not RSA gives null; an RSA key is re-parsed from its DER into a new
  // Key with no gate.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return nullptr;
  auto der = to_der(pkey, i2d_PublicKey);
  return der ? Key::from_external_representation(*der, KeyClass::public_key) : nullptr;
}

Bytes Certificate::sha256() const { return platform::sha256(der_); }

// ---- helpers ----

Bytes sha256(std::span<const uint8_t> bytes) {
  Bytes out(32);
  unsigned int len = 0;
  // Any result other than 32 bytes is treated as SHA-256 being unavailable.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    fatal("SHA-256 is not available");
  }
  return out;
}

std::optional<Bytes> sha256_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fatal("SHA-256 is not available");
  // The file is hashed in 1 MiB chunks; EINTR retries and a read of 0 ends the loop.
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error gives nullopt after closing, not a fatal error.
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  // n of 0 returns empty bytes without calling RAND_bytes.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fatal("the system has no secure random source");
  return out;
}

std::string uuid_string_v4(std::span<const uint8_t, 16> bytes) {
  uint8_t b[16];
  std::copy(bytes.begin(), bytes.end(), b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 uppercase hex characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[b[i] >> 4]);
    out.push_back(digits[b[i] & 0x0F]);
  }
  return out;
}

// Frees OpenSSL's per-thread state for the calling thread only.
void release_thread_crypto_state() { OPENSSL_thread_stop(); }

std::string new_uuid_string() {
  // The version and variant bits are overwritten, so 122 of the 128 random bits remain.
  const Bytes bytes = random_bytes(16);
  return uuid_string_v4(std::span<const uint8_t, 16>(bytes.data(), 16));
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The raw public key of an X25519 key; none on failure.
std::optional<Bytes> raw_public(EVP_PKEY* key) {
  Bytes out(x25519_key_size);
  size_t length = out.size();
  // Anything but exactly x25519_key_size bytes counts as failure.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != x25519_key_size) return std::nullopt;
  return out;
}

}  // namespace

std::optional<X25519KeyPair> generate_x25519_key_pair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    // Clearing the error queue keeps this failure from being seen by later OpenSSL callers on this
    // thread.
    ERR_clear_error();
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  X25519KeyPair pair;
  pair.private_key.resize(x25519_key_size);
  size_t length = pair.private_key.size();
  std::optional<Bytes> public_key = raw_public(key.get());
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &length) != 1 ||
      length != x25519_key_size || !public_key) {
    // The private buffer is wiped before failing, so no partial key bytes remain in it.
    OPENSSL_cleanse(pair.private_key.data(), pair.private_key.size());
    ERR_clear_error();
    return std::nullopt;
  }
  pair.public_key = std::move(*public_key);
  return pair;
}

// Derives the public key from a raw private key of exactly x25519_key_size bytes; any other length
// gives nullopt.
std::optional<Bytes> x25519_public_key(std::span<const uint8_t> private_key) {
  if (private_key.size() != x25519_key_size) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) {
    ERR_clear_error();
    return std::nullopt;
  }
  return raw_public(key.get());
}

}  // namespace norvale::app::platform
