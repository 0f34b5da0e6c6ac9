/*
 * Implements the converters declared in records.h and the field-by-field hashes behind their
 * std::hash specializations. Enumerations go on the wire as their case position plus one and are
 * range-checked on read against a case count given as a template argument. Lists and optionals are
 * built from the Reader and Writer primitives. Each record writes and reads its fields in one
 * fixed order with no tags or lengths around them, so write and read must change together. Hashes
 * feed every field through one shared mixing step, so records that compare equal hash equal.
 */
#include "norvale_core/records.h"

#include <string_view>

namespace norvale::bindings {

namespace {

template <class E, int32_t kCases>
void writeEnum(E v, Writer& w) {
  // The enumerations have no explicit values, so the cast gives the declaration position:
  // Platform::macos is 2 and goes on the wire as 3.
  w.writeI32(static_cast<int32_t>(v) + 1);
}

template <class E, int32_t kCases>
E readEnum(Reader& r) {
  const int32_t index = r.readI32();
  // This rejects 0, negatives and anything past the last case. For Platform (kCases 4) a wire 3
  // becomes position 2, macos, and a wire 5 throws.
  if (index < 1 || index > kCases) throw BindingInternalError::unexpectedEnumCase();
  return static_cast<E>(index - 1);
}

// Each step mixes the incoming hash with shifted copies of the running seed, so the result depends
// on the order of the fields and not only on their values.
void combine(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

size_t hashBytes(const Bytes& b) {
  // Viewing the bytes as characters makes the standard string hash cover their content rather than
  // the vector object.
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

// ---- Texts, byte strings, lists, optionals --------------------------------------------------

ForeignBuffer StringConverter::lower(std::string_view text) {
  // A top-level text is its bare UTF-8 with no count in front, copied into a fresh core buffer.
  return lowerToBuffer(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string StringConverter::lift(ForeignBuffer buffer) {
  // Holding the buffer in ReceivedBuffer means it goes back to the core when this returns, after
  // the text has been copied out.
  ReceivedBuffer received(buffer);
  return textFromCore(received.bytes());
}

void OptionalBytesConverter::write(const std::optional<Bytes>& v, Writer& w) {
  // The tag byte comes first, 1 for present and 0 for absent, and only a present value is followed
  // by its counted bytes.
  w.writeU8(v ? 1 : 0);
  if (v) w.writeBytes(*v);
}

std::optional<Bytes> OptionalBytesConverter::read(Reader& r) {
  switch (r.readU8()) {
    case 0:
      return std::nullopt;
    case 1:
      return r.readBytes();
    // Any tag other than 0 or 1 is treated as corrupt input rather than as present.
    default:
      throw BindingInternalError::unexpectedOptionalTag();
  }
}

void StringSequenceConverter::write(const std::vector<std::string>& v, Writer& w) {
  w.writeCount(v.size());
  for (const auto& s : v) w.writeString(s);
}

std::vector<std::string> StringSequenceConverter::read(Reader& r) {
  const size_t n = r.readCount();
  std::vector<std::string> out;
  // Each element takes at least its 4-byte count: a larger count cannot be honest.
  if (n > r.remaining() / 4) throw BindingInternalError::bufferOverflow();
  // With 10 bytes left, a count of 3 fails because 3 > 10/4 = 2, so reserve is never asked for
  // room an honest buffer could not fill.
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(r.readString());
  return out;
}

void BytesSequenceConverter::write(const std::vector<Bytes>& v, Writer& w) {
  w.writeCount(v.size());
  for (const auto& b : v) w.writeBytes(b);
}

std::vector<Bytes> BytesSequenceConverter::read(Reader& r) {
  const size_t n = r.readCount();
  std::vector<Bytes> out;
  // A byte string also begins with a 4-byte count, so the same bound of remaining/4 applies.
  if (n > r.remaining() / 4) throw BindingInternalError::bufferOverflow();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(r.readBytes());
  return out;
}

// ---- Enumerations -------------------------------------------------------------------------

void CoreModeConverter::write(CoreMode v, Writer& w) { writeEnum<CoreMode, 2>(v, w); }
// The case counts here must match the enumerations. If a case is added to the enum but not here,
// read rejects the new case even though write emits it.
CoreMode CoreModeConverter::read(Reader& r) { return readEnum<CoreMode, 2>(r); }
void PlatformConverter::write(Platform v, Writer& w) { writeEnum<Platform, 4>(v, w); }
Platform PlatformConverter::read(Reader& r) { return readEnum<Platform, 4>(r); }
void WakeSourceConverter::write(WakeSource v, Writer& w) { writeEnum<WakeSource, 4>(v, w); }
WakeSource WakeSourceConverter::read(Reader& r) { return readEnum<WakeSource, 4>(r); }
void SigSchemeConverter::write(SigScheme v, Writer& w) { writeEnum<SigScheme, 6>(v, w); }
SigScheme SigSchemeConverter::read(Reader& r) { return readEnum<SigScheme, 6>(r); }
void ProtectionStateConverter::write(ProtectionState v, Writer& w) { writeEnum<ProtectionState, 6>(v, w); }
ProtectionState ProtectionStateConverter::read(Reader& r) { return readEnum<ProtectionState, 6>(r); }

// ---- Records ------------------------------------------------------------------------------

void CoreConfigConverter::write(const CoreConfig& v, Writer& w) {
  // There are no field tags, so this order is the format. Reordering the fields here without doing
  // the same in read shifts every later field.
  StringSequenceConverter::write(v.anycastServers, w);
  w.writeString(v.discoveryDomain);
  w.writeBytes(v.clientCertDer);
  w.writeString(v.persistDir);
  PlatformConverter::write(v.platform, w);
  BytesSequenceConverter::write(v.caCertsDer, w);
  w.writeString(v.deviceId);
  w.writeString(v.appVersion);
  w.writeString(v.osVersion);
  w.writeString(v.apiHost);
  w.writeBool(v.warningCaTrusted);
}

CoreConfig CoreConfigConverter::read(Reader& r) {
  // The read order must match write field for field. A shorter or longer record shows up as a
  // failed read or as a later requireEnd failure in lift.
  CoreConfig v{};
  v.anycastServers = StringSequenceConverter::read(r);
  v.discoveryDomain = r.readString();
  v.clientCertDer = r.readBytes();
  v.persistDir = r.readString();
  v.platform = PlatformConverter::read(r);
  v.caCertsDer = BytesSequenceConverter::read(r);
  v.deviceId = r.readString();
  v.appVersion = r.readString();
  v.osVersion = r.readString();
  v.apiHost = r.readString();
  v.warningCaTrusted = r.readBool();
  return v;
}

void PathSnapshotConverter::write(const PathSnapshot& v, Writer& w) {
  w.writeString(v.networkId);
  w.writeBool(v.satisfied);
  w.writeBool(v.validated);
  w.writeBool(v.captivePortal);
  w.writeBool(v.expensive);
  w.writeBool(v.constrained);
  w.writeString(v.interfaceSignature);
  // The interface index always takes four bytes, whatever its value.
  w.writeU32(v.interfaceIndex);
  StringSequenceConverter::write(v.dnsServers, w);
  StringSequenceConverter::write(v.searchDomains, w);
}

PathSnapshot PathSnapshotConverter::read(Reader& r) {
  PathSnapshot v{};
  v.networkId = r.readString();
  v.satisfied = r.readBool();
  v.validated = r.readBool();
  v.captivePortal = r.readBool();
  v.expensive = r.readBool();
  v.constrained = r.readBool();
  v.interfaceSignature = r.readString();
  v.interfaceIndex = r.readU32();
  v.dnsServers = StringSequenceConverter::read(r);
  v.searchDomains = StringSequenceConverter::read(r);
  return v;
}

void IdentityStatusConverter::write(const IdentityStatus& v, Writer& w) {
  w.writeBool(v.hasIdentity);
  w.writeString(v.serial);
  // The value is written signed, so a negative expiry survives the round trip unchanged.
  w.writeI64(v.expiresAtUnixMs);
  w.writeBool(v.serverRejected);
  w.writeBool(v.keystoreWedged);
}

IdentityStatus IdentityStatusConverter::read(Reader& r) {
  IdentityStatus v{};
  v.hasIdentity = r.readBool();
  v.serial = r.readString();
  v.expiresAtUnixMs = r.readI64();
  v.serverRejected = r.readBool();
  v.keystoreWedged = r.readBool();
  return v;
}

void TelemetryEventConverter::write(const TelemetryEvent& v, Writer& w) {
  w.writeString(v.key);
  w.writeString(v.message);
  w.writeU32(v.suppressed);
  w.writeU64(v.atMs);
}

TelemetryEvent TelemetryEventConverter::read(Reader& r) {
  TelemetryEvent v{};
  v.key = r.readString();
  v.message = r.readString();
  v.suppressed = r.readU32();
  v.atMs = r.readU64();
  return v;
}

// ---- Hashes -------------------------------------------------------------------------------

size_t hashValue(const CoreConfig& v) {
  // For lists only the elements are mixed, not their count, so empty lists add nothing to the
  // hash.
  size_t seed = 0;
  for (const auto& s : v.anycastServers) combine(seed, std::hash<std::string>()(s));
  combine(seed, std::hash<std::string>()(v.discoveryDomain));
  combine(seed, hashBytes(v.clientCertDer));
  combine(seed, std::hash<std::string>()(v.persistDir));
  // The enumeration is hashed by its zero-based position, not by the number on the wire.
  combine(seed, static_cast<size_t>(v.platform));
  for (const auto& b : v.caCertsDer) combine(seed, hashBytes(b));
  combine(seed, std::hash<std::string>()(v.deviceId));
  combine(seed, std::hash<std::string>()(v.appVersion));
  combine(seed, std::hash<std::string>()(v.osVersion));
  combine(seed, std::hash<std::string>()(v.apiHost));
  combine(seed, v.warningCaTrusted ? 1 : 0);
  return seed;
}

size_t hashValue(const PathSnapshot& v) {
  size_t seed = 0;
  combine(seed, std::hash<std::string>()(v.networkId));
  // The five flags are mixed as 0 or 1 in the order the record declares them.
  for (bool b : {v.satisfied, v.validated, v.captivePortal, v.expensive, v.constrained}) combine(seed, b ? 1 : 0);
  combine(seed, std::hash<std::string>()(v.interfaceSignature));
  combine(seed, v.interfaceIndex);
  // Because list counts are not mixed, dnsServers {"a"} with searchDomains {} hashes the same as
  // {} with {"a"}. Equality still tells the two apart.
  for (const auto& s : v.dnsServers) combine(seed, std::hash<std::string>()(s));
  for (const auto& s : v.searchDomains) combine(seed, std::hash<std::string>()(s));
  return seed;
}

size_t hashValue(const IdentityStatus& v) {
  size_t seed = 0;
  combine(seed, v.hasIdentity ? 1 : 0);
  combine(seed, std::hash<std::string>()(v.serial));
  // A negative expiry is hashed as its own signed value.
  combine(seed, std::hash<int64_t>()(v.expiresAtUnixMs));
  combine(seed, v.serverRejected ? 1 : 0);
  combine(seed, v.keystoreWedged ? 1 : 0);
  return seed;
}

size_t hashValue(const TelemetryEvent& v) {
  size_t seed = 0;
  combine(seed, std::hash<std::string>()(v.key));
  combine(seed, std::hash<std::string>()(v.message));
  // The suppressed count is mixed directly as a number.
  combine(seed, v.suppressed);
  combine(seed, std::hash<uint64_t>()(v.atMs));
  return seed;
}

}  // namespace norvale::bindings
