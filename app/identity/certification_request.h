// The application's PKCS#10 certification request for the device key: a small DER writer (only
// the encodings the request needs; there is no reader on this side) and the request built with
// it. Subject: CN "Norvale Client " + the first eight characters of the enrollment device id,
// O "Norvale Client", OU "device:" + the whole id; RSA public key; signed by the keystore's
// private key with RSA PKCS#1 v1.5 over SHA-256. (The core writes DER of its own with other
// rules; the two are kept apart on purpose.)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/security.h"

namespace norvale::app::identity {

using platform::Bytes;

// A tag kind of the writer and its identifier octet.
struct DerTag {
  enum class Kind { integer, bitString, objectIdentifier, null, utf8String, sequence, set, contextSpecific };
  Kind kind;
  uint8_t number = 0;  // contextSpecific only: [number], constructed
  static constexpr DerTag integer() { return {Kind::integer}; }
  static constexpr DerTag bitString() { return {Kind::bitString}; }
  static constexpr DerTag objectIdentifier() { return {Kind::objectIdentifier}; }
  static constexpr DerTag null() { return {Kind::null}; }
  static constexpr DerTag utf8String() { return {Kind::utf8String}; }
  static constexpr DerTag sequence() { return {Kind::sequence}; }
  static constexpr DerTag set() { return {Kind::set}; }
  static constexpr DerTag contextSpecific(uint8_t n) { return {Kind::contextSpecific, n}; }
  uint8_t octet() const;
};

Bytes derLength(size_t length);
Bytes derElement(DerTag tag, std::span<const uint8_t> content);
Bytes derConstructed(DerTag tag, const std::vector<Bytes>& elements);
// The content octets of an OBJECT IDENTIFIER from dotted decimal; pieces that are not decimal
// numbers are left out; none when fewer than two numbers remain or one is too large.
std::optional<Bytes> derObjectIdentifier(std::string_view dotted);
// SET { SEQUENCE { OID, UTF8String } }. The OIDs given here are fixed and valid.
Bytes derNameAttribute(std::string_view oid, std::string_view value);

// SubjectPublicKeyInfo around a PKCS#1 RSAPublicKey (rsaEncryption with NULL parameters).
Bytes pkcs1ToSubjectPublicKeyInfo(std::span<const uint8_t> pkcs1);
// The key's SubjectPublicKeyInfo; none when the key cannot be exported.
std::optional<Bytes> rsaSubjectPublicKeyInfo(const platform::Key& publicKey);
Bytes csrSubjectName(std::string_view deviceId);
// None when the public key cannot be exported or the private key refuses to sign.
std::optional<Bytes> buildCertificateSigningRequest(const platform::Key& privateKey, const platform::Key& publicKey,
                                                    std::string_view deviceId);

}  // namespace norvale::app::identity
