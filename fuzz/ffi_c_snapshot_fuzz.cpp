// Network-path snapshots and the identity tick's address list come from the host. Reading them
// must take any bytes; a readable snapshot must read back the same from its object and array
// forms; the address list is a list of texts or empty, never a failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ffi_c_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)norvale::ffi_c_records::read_text_list(text);
  auto snapshot = norvale::ffi_c_records::read_snapshot(text);
  if (!snapshot) return 0;
  const norvale::PathSnapshot& p = *snapshot;
  const json values = json::array({p.network_id, p.satisfied, p.validated, p.captive_portal, p.expensive,
                                   p.constrained, p.interface_signature, p.interface_index, p.dns_servers,
                                   p.search_domains});
  const char* const keys[] = {"network_id",  "satisfied",           "validated",       "captive_portal",
                              "expensive",   "constrained",         "interface_signature", "interface_index",
                              "dns_servers", "search_domains"};
  json object = json::object();
  for (size_t i = 0; i < values.size(); ++i) object[keys[i]] = values[i];
  for (const json& form : {object, values}) {
    auto again = norvale::ffi_c_records::read_snapshot(form.dump());
    if (!again || !(*again == p)) __builtin_trap();
  }
  return 0;
}
