// The few pieces of ASN.1 DER the identity service needs, without a certificate library: a
// writer for the PKCS#10 request whose signature the host makes, a minimal certificate reader
// (serial, notAfter, SubjectPublicKeyInfo), PEM-to-DER decoding and the RFC 3339 reader for the
// enrollment reply. Nothing here verifies a signature or a chain: trust in the server comes from
// the control-plane client's TLS verification.
// Every reader takes bytes or text from the network, never reads out of bounds, never allocates
// from a length it was given, and answers none on anything it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvale/types.h"

namespace norvale::identity::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0 = 0xA0;  // context-specific constructed [n] is 0xA0 + n

inline constexpr std::string_view kOidCommonName = "2.5.4.3";
inline constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";

// ---- writer ----

// Tag, minimal-length length octets, contents.
Bytes tlv(uint8_t tag, std::span<const uint8_t> contents);
Bytes seq(std::span<const uint8_t> contents);
Bytes set(std::span<const uint8_t> contents);
Bytes ctx(uint8_t n, std::span<const uint8_t> contents);
Bytes utf8_string(std::string_view text);
Bytes null();
Bytes integer_zero();
// A BIT STRING with no unused bits.
Bytes bit_string(std::span<const uint8_t> bytes);
// Only for the constant identifiers above: a malformed dotted text stops the process.
Bytes oid(std::string_view dotted);
// Name with the single attribute commonName = cn.
Bytes subject_cn(std::string_view cn);
// AlgorithmIdentifier sha256WithRSAEncryption with NULL parameters.
Bytes alg_sha256_rsa();
// CertificationRequestInfo: version 0, subject_cn(cn), the SubjectPublicKeyInfo unchanged, no
// attributes. This is what the host signs (RSA PKCS#1 v1.5 with SHA-256).
Bytes csr_info(std::string_view cn, std::span<const uint8_t> spki);
// CertificationRequest: info unchanged, alg_sha256_rsa, the signature as a BIT STRING.
Bytes csr(std::span<const uint8_t> info, std::span<const uint8_t> signature);

// ---- reader ----

// One element: views into the bytes given to read_tlv.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> rest;  // what follows the element
};

// Single-octet tags; one to four length octets (minimal form not required).
std::optional<Tlv> read_tlv(std::span<const uint8_t> bytes);

struct ParsedCert {
  Bytes spki;                    // the whole SubjectPublicKeyInfo element, tag and length included
  std::string serial;            // lower-case hex of the serial's content, one leading 00 dropped
  int64_t not_after_unix_ms = 0;
  bool operator==(const ParsedCert&) const = default;
};

std::optional<ParsedCert> parse_cert(std::span<const uint8_t> der);

// UTCTime (0x17, years 50-99 are 19xx) or GeneralizedTime (0x18) ending in "Z"; anything
// between the seconds and the "Z" is ignored and the fields are not range-checked.
std::optional<int64_t> parse_asn1_time_ms(uint8_t tag, std::span<const uint8_t> contents);

// Proleptic Gregorian UTC to Unix milliseconds. Fields outside their usual range roll over
// (month 13 is January of the next year); every caller passes values of at most four digits.
int64_t civil_to_unix_ms(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second);

// The DER of the first PEM block of the text (any label); none when there is no block or its
// body is not standard padded base64 once white space is removed.
std::optional<Bytes> pem_to_der(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction (ignored: whole seconds), then "Z" or a
// "+HH:MM"/"-HH:MM" offset. No zone gives none.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace norvale::identity::der
