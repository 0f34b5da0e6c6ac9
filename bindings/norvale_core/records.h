// The records and enumerations that cross the binding, as the application sees them, and their
// converters. Field order is the wire order; an enumeration travels as its case's position
// counted from 1. Each converter has four operations: write (append the nested form), read
// (read it and advance), lower (a new core buffer holding the nested form) and lift (read a
// whole buffer, require that nothing is left, give the buffer back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvale_core/codec.h"

namespace norvale::bindings {

enum class CoreMode : uint8_t { dnsOnly, fullVpnActive };
enum class Platform : uint8_t { android, ios, macos, windows };
enum class WakeSource : uint8_t { screenOn, systemWake, push, bg };
enum class SigScheme : uint8_t { rsaPssSha256, rsaPssSha384, ecdsaP256Sha256, ecdsaP384Sha384, ed25519, pkcs1Sha256 };
// `protected` is a C++ keyword, so its case carries a trailing underscore.
enum class ProtectionState : uint8_t { protected_, portalPassthrough, failOpen, disabled, noInternet, awaitingSetup };

// Application to core: the constructor's configuration.
struct CoreConfig {
  std::vector<std::string> anycastServers;
  std::string discoveryDomain;
  Bytes clientCertDer;  // empty = none
  std::string persistDir;
  Platform platform;
  std::vector<Bytes> caCertsDer;
  std::string deviceId;
  std::string appVersion;
  std::string osVersion;
  std::string apiHost;
  bool warningCaTrusted;
  bool operator==(const CoreConfig&) const = default;
};

// Application to core: one network path.
struct PathSnapshot {
  std::string networkId;
  bool satisfied;
  bool validated;
  bool captivePortal;
  bool expensive;
  bool constrained;
  std::string interfaceSignature;
  uint32_t interfaceIndex;
  std::vector<std::string> dnsServers;
  std::vector<std::string> searchDomains;
  bool operator==(const PathSnapshot&) const = default;
};

// Core to application: the core's device identity.
struct IdentityStatus {
  bool hasIdentity;
  std::string serial;
  int64_t expiresAtUnixMs;  // may be negative
  bool serverRejected;
  bool keystoreWedged;
  bool operator==(const IdentityStatus&) const = default;
};

// Core to application: one telemetry event.
struct TelemetryEvent {
  std::string key;
  std::string message;
  uint32_t suppressed;  // events of this key held back since the previous one
  uint64_t atMs;        // boot-clock milliseconds
  bool operator==(const TelemetryEvent&) const = default;
};

// Lower and lift for a type whose C form is a buffer holding its nested form.
template <class Self, class T>
struct BufferConverter {
  static ForeignBuffer lower(const T& value) {
    ScratchWriter w;
    Self::write(value, w.writer());
    return lowerToBuffer(w.writer().bytes());
  }
  static T lift(ForeignBuffer buffer) {
    ReceivedBuffer received(buffer);
    Reader r(received.bytes());
    T value = Self::read(r);
    r.requireEnd();
    return value;
  }
};

// Top-level texts are bare UTF-8; inside a buffer they carry a count.
struct StringConverter {
  static ForeignBuffer lower(std::string_view text);
  static std::string lift(ForeignBuffer buffer);  // a null data pointer lifts to ""
  static void write(std::string_view text, Writer& w) { w.writeString(text); }
  static std::string read(Reader& r) { return r.readString(); }
};

struct BytesConverter : BufferConverter<BytesConverter, Bytes> {
  static void write(const Bytes& v, Writer& w) { w.writeBytes(v); }
  static Bytes read(Reader& r) { return r.readBytes(); }
};

struct OptionalBytesConverter : BufferConverter<OptionalBytesConverter, std::optional<Bytes>> {
  static void write(const std::optional<Bytes>& v, Writer& w);
  static std::optional<Bytes> read(Reader& r);
};

struct StringSequenceConverter : BufferConverter<StringSequenceConverter, std::vector<std::string>> {
  static void write(const std::vector<std::string>& v, Writer& w);
  static std::vector<std::string> read(Reader& r);
};

struct BytesSequenceConverter : BufferConverter<BytesSequenceConverter, std::vector<Bytes>> {
  static void write(const std::vector<Bytes>& v, Writer& w);
  static std::vector<Bytes> read(Reader& r);
};

// Booleans as direct C values: written 0 or 1, any non-zero byte read as true.
struct BoolConverter {
  static int8_t lower(bool v) { return v ? 1 : 0; }
  static bool lift(int8_t v) { return v != 0; }
};

#define NORVALE_BINDINGS_ENUM_CONVERTER(Type)                       \
  struct Type##Converter : BufferConverter<Type##Converter, Type> { \
    static void write(Type v, Writer& w);                           \
    static Type read(Reader& r);                                    \
  };
NORVALE_BINDINGS_ENUM_CONVERTER(CoreMode)
NORVALE_BINDINGS_ENUM_CONVERTER(Platform)
NORVALE_BINDINGS_ENUM_CONVERTER(WakeSource)
NORVALE_BINDINGS_ENUM_CONVERTER(SigScheme)
NORVALE_BINDINGS_ENUM_CONVERTER(ProtectionState)
#undef NORVALE_BINDINGS_ENUM_CONVERTER

#define NORVALE_BINDINGS_RECORD_CONVERTER(Type)                     \
  struct Type##Converter : BufferConverter<Type##Converter, Type> { \
    static void write(const Type& v, Writer& w);                    \
    static Type read(Reader& r);                                    \
  };
NORVALE_BINDINGS_RECORD_CONVERTER(CoreConfig)
NORVALE_BINDINGS_RECORD_CONVERTER(PathSnapshot)
NORVALE_BINDINGS_RECORD_CONVERTER(IdentityStatus)
NORVALE_BINDINGS_RECORD_CONVERTER(TelemetryEvent)
#undef NORVALE_BINDINGS_RECORD_CONVERTER

// Hashes that feed every field in order (an enumeration by its case position).
size_t hashValue(const CoreConfig& v);
size_t hashValue(const PathSnapshot& v);
size_t hashValue(const IdentityStatus& v);
size_t hashValue(const TelemetryEvent& v);

}  // namespace norvale::bindings

template <>
struct std::hash<norvale::bindings::CoreConfig> {
  size_t operator()(const norvale::bindings::CoreConfig& v) const { return norvale::bindings::hashValue(v); }
};
template <>
struct std::hash<norvale::bindings::PathSnapshot> {
  size_t operator()(const norvale::bindings::PathSnapshot& v) const { return norvale::bindings::hashValue(v); }
};
template <>
struct std::hash<norvale::bindings::IdentityStatus> {
  size_t operator()(const norvale::bindings::IdentityStatus& v) const { return norvale::bindings::hashValue(v); }
};
template <>
struct std::hash<norvale::bindings::TelemetryEvent> {
  size_t operator()(const norvale::bindings::TelemetryEvent& v) const { return norvale::bindings::hashValue(v); }
};
