// The JSON records of the C interface. Readers take what a host passes in: the configuration
// (ConfigJson), the network-path snapshot and the identity tick's address list. The first two
// are strict: an object whose unknown keys are skipped, or an array of the values in table
// order; a repeated key, a null, a wrong type, a missing required key or an out-of-range
// integer makes the record unreadable (the failure text says which, for logs and tests only:
// nothing of it leaves the C interface). Writers give the texts the core hands out, compact,
// keys in byte order, always valid UTF-8 (invalid bytes from a host become U+FFFD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "norvale/types.h"

namespace norvale::ffi_c_records {

// The configuration as the host wrote it (Base64 texts not yet decoded, platform as text).
struct ConfigJson {
  std::vector<std::string> anycast_servers;
  std::string discovery_domain;
  std::string client_cert_der;  // Base64; "" = none
  std::string persist_dir;
  std::string platform;
  std::vector<std::string> ca_certs_der;  // Base64 each
  std::string device_id;
  std::string app_version;
  std::string os_version;
  std::string api_host;
  bool warning_ca_trusted = true;
};

Expected<ConfigJson> read_config(std::string_view text);
// Decodes the certificates (strict padded Base64) and the platform ("android", "ios", "macos",
// "windows" after lower-casing ASCII letters); the other members are taken unchanged.
Expected<CoreConfig> to_core_config(const ConfigJson& record);

Expected<PathSnapshot> read_snapshot(std::string_view text);

// A JSON array of texts; anything else (including an empty text) is the empty list.
std::vector<std::string> read_text_list(std::string_view text);

std::string identity_status_json(const IdentityStatus& status);
// {"kind":…,"payload":{"message":…,"suppressed":…},"timestamp_ms":…}
std::string event_json(const TelemetryEvent& event);

}  // namespace norvale::ffi_c_records
