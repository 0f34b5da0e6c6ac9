// Keys and certificates, the stand-in for the platform's SecKey and SecCertificate, on OpenSSL.
//
//   Key          an RSA key, private or public. Its external representation is PKCS#1
//                (RSAPrivateKey or RSAPublicKey DER); a private key's is a secret, never to be
//                logged or shown. Signing is RSA PKCS#1 v1.5 or RSA-PSS (salt as long as the
//                digest, MGF1 with SHA-256), each over the SHA-256 of the message.
//                A key a keystore hands out carries that keystore's gate, which may refuse to
//                sign or export (the platform's keychain-backed keys can fail that way).
//   Certificate  an X.509 certificate made from DER; the accessors give what the platform's
//                copy functions give, none where the certificate lacks it.
//
// Objects are immutable and shared (KeyRef, CertificateRef) and may be used from any thread.
// Nothing outside the platform layer sees an OpenSSL type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"
#include "platform/clocks.h"

struct evp_pkey_st;
struct x509_st;

namespace norvale::app::platform {

class Key;
class Certificate;
using KeyRef = std::shared_ptr<const Key>;
using CertificateRef = std::shared_ptr<const Certificate>;

enum class KeyClass { public_key, private_key };

// kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256 (certification requests) and
// kSecKeyAlgorithmRSASignatureMessagePSSSHA256 (TLS handshakes of a hosted core).
enum class SignatureAlgorithm { rsa_pkcs1v15_sha256, rsa_pss_sha256 };

// The platform's status codes (OSStatus) that keystore and trust calls answer with.
using OSStatus = int32_t;
namespace sec_status {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus unimplemented = -4;
inline constexpr OSStatus io = -36;
inline constexpr OSStatus param = -50;
inline constexpr OSStatus write_permission = -61;
inline constexpr OSStatus not_available = -25291;
inline constexpr OSStatus auth_failed = -25293;
inline constexpr OSStatus no_such_keychain = -25294;
inline constexpr OSStatus duplicate_item = -25299;
inline constexpr OSStatus item_not_found = -25300;
inline constexpr OSStatus interaction_not_allowed = -25308;
inline constexpr OSStatus decode = -26275;
inline constexpr OSStatus authorization_denied = -60005;
inline constexpr OSStatus authorization_canceled = -60006;
}  // namespace sec_status

// Asked by a key before it signs or exports itself.
class KeyGate {
 public:
  enum class Use { sign, export_key };
  virtual ~KeyGate() = default;
  // sec_status::success to go ahead, else the refusal's status.
  virtual OSStatus check(Use use) const = 0;
};

class Key {
 public:
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // SecKeyCreateRandomKey without a keystore: a new RSA private key of 1,024 to 8,192 bits;
  // null when the size is out of range or generation fails.
  static KeyRef generate_rsa(int bits);
  // SecKeyCreateWithData: a key from its PKCS#1 DER (the whole input); null when it is not one.
  static KeyRef from_external_representation(std::span<const uint8_t> der, KeyClass key_class);

  KeyClass key_class() const { return class_; }
  int size_in_bits() const;
  // SecKeyCopyPublicKey: the public half (the key itself when it is public).
  KeyRef public_key() const;
  // SecKeyCopyExternalRepresentation; none when the gate refuses.
  std::optional<Bytes> external_representation() const;
  // SecKeyCreateSignature; none for a public key, a refusal of the gate or a failure.
  std::optional<Bytes> sign(SignatureAlgorithm algorithm, std::span<const uint8_t> message) const;
  // PKCS#1 RSAPublicKey of the public half, without asking the gate (public keys are not
  // secret; identities are formed by comparing them).
  Bytes public_key_bytes() const;
  bool same_public_key(const Key& other) const { return public_key_bytes() == other.public_key_bytes(); }
  // The same key behind `gate`.
  KeyRef with_gate(std::shared_ptr<const KeyGate> gate) const;

  evp_pkey_st* native() const { return pkey_; }

 private:
  friend class Keystore;  // stores keys without asking their gate
  Key(evp_pkey_st* pkey, KeyClass key_class, std::shared_ptr<const KeyGate> gate);
  bool allowed(KeyGate::Use use) const;
  std::optional<SecretBytes> export_der() const;

  evp_pkey_st* pkey_;  // owned (one reference)
  KeyClass class_;
  std::shared_ptr<const KeyGate> gate_;
};

class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SecCertificateCreateWithData: null unless `der` is exactly one X.509 certificate.
  static CertificateRef create_with_data(std::span<const uint8_t> der);

  const Bytes& der() const { return der_; }
  // The DER of the subject or issuer Name with every text value normalized (UTF-8, white
  // space trimmed and inner runs made one space, ASCII letters in upper case), so that two
  // encodings of one name compare equal byte for byte. None when it cannot be encoded.
  std::optional<Bytes> normalized_subject_sequence() const;
  std::optional<Bytes> normalized_issuer_sequence() const;
  // The issuer Name as the certificate encodes it.
  Bytes issuer_der() const;
  // The content octets of the serial number INTEGER (a leading 00 where the high bit is set).
  std::optional<Bytes> serial_number_data() const;
  // The end of the validity period (saturated where Date cannot hold it).
  std::optional<Date> not_after() const;
  std::optional<std::string> subject_common_name() const;
  // SecCertificateCopyKey: the subject's public key when it is an RSA key, else null.
  KeyRef public_key() const;
  Bytes sha256() const;

  x509_st* native() const { return x509_; }

 private:
  Certificate(x509_st* x509, Bytes der) : x509_(x509), der_(std::move(der)) {}
  x509_st* x509_;  // owned
  Bytes der_;
};

Bytes sha256(std::span<const uint8_t> bytes);
// SHA-256 of a whole file, read in pieces (any size); none when it cannot be opened or read.
std::optional<Bytes> sha256_of_file(const std::filesystem::path& path);
// `n` bytes from the system's secure random source; fails hard only when it has none.
Bytes random_bytes(size_t n);
// A new random UUID in the platform's text form: 36 characters, upper-case hexadecimal,
// groups 8-4-4-4-12.
std::string new_uuid_string();
// Frees the crypto library's state of the calling thread (its error queue and random
// generators), which it otherwise keeps until the thread ends. Threads the application does not
// own and that live as long as the process (a hosted core's I/O workers) call it after using a
// key; the thread may use keys again afterwards.
void release_thread_crypto_state();
// The UUID text form of 16 bytes, marked as version 4 (random).
std::string uuid_string_v4(std::span<const uint8_t, 16> bytes);

// X25519 (Curve25519 key agreement, the key type WireGuard uses), the stand-in for the platform's
// key-agreement keys: keys are their 32-byte raw representations. A private key is a secret, never
// to be logged or shown.
inline constexpr size_t x25519_key_size = 32;
struct X25519KeyPair {
  Bytes private_key;
  Bytes public_key;
};
// A new pair from the secure random source; none only when the crypto library fails.
std::optional<X25519KeyPair> generate_x25519_key_pair();
// The public key of a raw private key; none unless it is exactly 32 bytes.
std::optional<Bytes> x25519_public_key(std::span<const uint8_t> private_key);

}  // namespace norvale::app::platform
