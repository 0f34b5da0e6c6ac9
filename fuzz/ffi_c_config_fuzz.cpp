// The configuration a host hands to norvale_core_new is outside input. Reading it must take any
// bytes; a readable record must read back the same from its object and its array forms, and
// turning it into the core's configuration must either fail or give the record's values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffi_c_records.h"

namespace {

using nlohmann::json;
using norvale::ffi_c_records::ConfigJson;

bool same(const ConfigJson& a, const ConfigJson& b) {
  return a.anycast_servers == b.anycast_servers && a.discovery_domain == b.discovery_domain &&
         a.client_cert_der == b.client_cert_der && a.persist_dir == b.persist_dir && a.platform == b.platform &&
         a.ca_certs_der == b.ca_certs_der && a.device_id == b.device_id && a.app_version == b.app_version &&
         a.os_version == b.os_version && a.api_host == b.api_host && a.warning_ca_trusted == b.warning_ca_trusted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = norvale::ffi_c_records::read_config(text);
  if (!record) return 0;
  const ConfigJson& c = *record;
  const json values = json::array({c.anycast_servers, c.discovery_domain, c.client_cert_der, c.persist_dir, c.platform,
                                   c.ca_certs_der, c.device_id, c.app_version, c.os_version, c.api_host,
                                   c.warning_ca_trusted});
  const char* const keys[] = {"anycast_servers", "discovery_domain", "client_cert_der", "persist_dir",
                              "platform",        "ca_certs_der",     "device_id",       "app_version",
                              "os_version",      "api_host",         "warning_ca_trusted"};
  json object = json::object();
  for (size_t i = 0; i < values.size(); ++i) object[keys[i]] = values[i];
  for (const json& form : {object, values}) {
    auto again = norvale::ffi_c_records::read_config(form.dump());
    if (!again || !same(*again, c)) __builtin_trap();
  }
  if (auto config = norvale::ffi_c_records::to_core_config(c)) {
    if (config->anycast_servers != c.anycast_servers || config->ca_certs_der.size() != c.ca_certs_der.size() ||
        config->warning_ca_trusted != c.warning_ca_trusted) {
      __builtin_trap();
    }
  }
  return 0;
}
