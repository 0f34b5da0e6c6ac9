/*
 * Builds a PKCS#10 certification request as DER bytes. The small writer functions each return a
 * finished element: derElement puts the tag octet and the length octets in front of the content,
 * and derConstructed joins elements that are already encoded and wraps them the same way, so a
 * tree is written from the inside out. buildCertificateSigningRequest takes the subject, the
 * exported public key and the signature, and needs both keys. A failed export or a refused
 * signature gives no request rather than a partial one.
 */
#include "identity/certification_request.h"

#include <limits>
#include <string>

namespace norvale::app::identity {

namespace {

constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kCommonName = "2.5.4.3";
constexpr std::string_view kOrganization = "2.5.4.10";
constexpr std::string_view kOrganizationalUnit = "2.5.4.11";
constexpr std::string_view kOrganizationValue = "Norvale Client";
constexpr std::string_view kCommonNamePrefix = "Norvale Client ";
constexpr std::string_view kUnitPrefix = "device:";

// sha256WithRSAEncryption with NULL parameters.
constexpr uint8_t kSignatureAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x01, 0x0B, 0x05, 0x00};

// Joins the spans into one buffer in the order given, for example an identifier octet, its length
// octets and the content.
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes the value as groups of 7 bits, highest group first, with the top bit set on every octet
// but the last. Ten groups hold any 64-bit value. For 300 the groups are 44 and 2, which are
// written as 0x82 0x2C; zero gives a single 0x00.
void appendBase128(Bytes& out, uint64_t value) {
  uint8_t groups[10];
  size_t n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

// Returns nothing for an empty piece or any character that is not a digit. The check before each
// step keeps value * 10 + digit within uint64_t, so a number too large to hold gives nothing
// instead of wrapping around.
std::optional<uint64_t> decimal(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first `count` characters (code points) of UTF-8 text, never cutting one in two.
std::string_view firstCharacters(std::string_view text, size_t count) {
  // Counts a character at each lead byte and then skips the bytes of the form 10xxxxxx that follow
  // it. For "héllo" with a count of 2 this keeps 'h' and the two bytes of 'é', which is 3 bytes. A
  // count of 0 gives an empty view.
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

uint8_t DerTag::octet() const {
  switch (kind) {
    case Kind::integer:
      return 0x02;
    case Kind::bitString:
      return 0x03;
    case Kind::objectIdentifier:
      return 0x06;
    case Kind::null:
      return 0x05;
    case Kind::utf8String:
      return 0x0C;
    case Kind::sequence:
      return 0x30;
    case Kind::set:
      return 0x31;
    case Kind::contextSpecific:
      // Sets the constructed and context-specific bits on the low five bits of the number, so [0]
      // becomes 0xA0.
      return static_cast<uint8_t>(0xA0 + (number & 0x1F));
  }
  return 0;
}

Bytes derLength(size_t length) {
  // Short form for lengths up to 127. Longer lengths get one octet of 0x80 plus the count of
  // big-endian length bytes that follow: 300 becomes 82 01 2C.
  if (length < 128) return {static_cast<uint8_t>(length)};
  Bytes digits;
  for (size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 + digits.size()));
  return digits;
}

Bytes derElement(DerTag tag, std::span<const uint8_t> content) {
  const uint8_t id[] = {tag.octet()};
  return concat({id, derLength(content.size()), content});
}

Bytes derConstructed(DerTag tag, const std::vector<Bytes>& elements) {
  Bytes content;
  for (const Bytes& e : elements) content.insert(content.end(), e.begin(), e.end());
  return derElement(tag, content);
}

std::optional<Bytes> derObjectIdentifier(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view piece = dotted.substr(0, dot);
    // Pieces that are not numbers, and empty pieces such as the one in "1..2", are left out here
    // instead of failing the whole identifier.
    if (auto value = decimal(piece)) arcs.push_back(*value);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  if (arcs.size() < 2) return std::nullopt;
  // The first two arcs share one subidentifier, written in base 128 like the rest (a large
  // second arc under 2 needs more than one octet).
  if (arcs[0] > 2 || arcs[1] > std::numeric_limits<uint64_t>::max() - 80) return std::nullopt;
  Bytes out;
  // The check above keeps this sum from overflowing, because arcs[0] * 40 is at most 80. "1.2.300"
  // gives 42, then 0x82 0x2C.
  appendBase128(out, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) appendBase128(out, arcs[i]);
  return out;
}

Bytes derNameAttribute(std::string_view oid, std::string_view value) {
  // An identifier that cannot be encoded would give an empty OBJECT IDENTIFIER here, so callers
  // pass only the fixed constants.
  const Bytes oidContent = derObjectIdentifier(oid).value_or(Bytes{});
  return derConstructed(DerTag::set(), {derConstructed(DerTag::sequence(), {
                                                                              derElement(DerTag::objectIdentifier(), oidContent),
                                                                              derElement(DerTag::utf8String(), platform::bytes_of(value)),
                                                                          })});
}

Bytes pkcs1ToSubjectPublicKeyInfo(std::span<const uint8_t> pkcs1) {
  const Bytes algorithm = derConstructed(
      DerTag::sequence(), {derElement(DerTag::objectIdentifier(), *derObjectIdentifier(kRsaEncryption)), derElement(DerTag::null(), {})});
  // The first content octet of a BIT STRING counts the unused bits at its end; the key and the
  // signature are whole octets.
  const uint8_t noUnusedBits[] = {0x00};
  return derConstructed(DerTag::sequence(), {algorithm, derElement(DerTag::bitString(), concat({noUnusedBits, pkcs1}))});
}

std::optional<Bytes> rsaSubjectPublicKeyInfo(const platform::Key& publicKey) {
  const auto pkcs1 = publicKey.external_representation();
  if (!pkcs1) return std::nullopt;
  return pkcs1ToSubjectPublicKeyInfo(*pkcs1);
}

Bytes csrSubjectName(std::string_view deviceId) {
  // The common name carries only a short prefix of the id, cut on character boundaries by
  // firstCharacters. The unit carries the whole id.
  const std::string commonName = std::string(kCommonNamePrefix) + std::string(firstCharacters(deviceId, 8));
  const std::string unit = std::string(kUnitPrefix) + std::string(deviceId);
  return derConstructed(DerTag::sequence(), {derNameAttribute(kCommonName, commonName),
                                             derNameAttribute(kOrganization, kOrganizationValue),
                                             derNameAttribute(kOrganizationalUnit, unit)});
}

std::optional<Bytes> buildCertificateSigningRequest(const platform::Key& privateKey, const platform::Key& publicKey,
                                                    std::string_view deviceId) {
  const auto spki = rsaSubjectPublicKeyInfo(publicKey);
  if (!spki) return std::nullopt;
  // Version 0, followed by an empty [0] that stands for the request's attribute set with no
  // attributes.
  const uint8_t version[] = {0x00};
  const Bytes info = derConstructed(DerTag::sequence(), {derElement(DerTag::integer(), version), csrSubjectName(deviceId),
                                                         *spki, derElement(DerTag::contextSpecific(0), {})});
  // The signature covers exactly the encoded info bytes, which are then placed unchanged as the
  // first element of the outer sequence.
  const auto signature = privateKey.sign(platform::SignatureAlgorithm::rsa_pkcs1v15_sha256, info);
  if (!signature) return std::nullopt;
  const uint8_t noUnusedBits[] = {0x00};
  return derConstructed(DerTag::sequence(), {info, Bytes(std::begin(kSignatureAlgorithm), std::end(kSignatureAlgorithm)),
                                             derElement(DerTag::bitString(), concat({noUnusedBits, *signature}))});
}

}  // namespace norvale::app::identity
