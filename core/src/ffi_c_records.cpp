/*
 * Converts between the C interface's JSON texts and the core's types. Each reader builds a table
 * of Field entries whose take lambdas hold references to members of a local record. read_record
 * parses the text and feeds every present value through its Field, matching by key for an object
 * or by position for an array, and stops at the first failure. to_core_config then decodes the
 * Base64 texts and the platform name. Writers build nlohmann objects and serialise them through
 * write().
 */
#include "ffi_c_records.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "json_text.h"

namespace norvale::ffi_c_records {
namespace {

using json = nlohmann::json;

// One key of a record: whether it must be there, and how its value becomes the record's member
// (false: the value has the wrong type or range).
struct Field {
  std::string_view key;
  bool required;
  // Holds a reference to a member of the reader's local record, so the table must not outlive that
  // record.
  std::function<bool(const json&)> take;
};

// On a wrong type the member keeps its previous value and false is returned.
std::function<bool(const json&)> as_text(std::string& out) {
  return [&out](const json& v) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
}

std::function<bool(const json&)> as_flag(bool& out) {
  return [&out](const json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  };
}

// Items collect in a temporary, so one non-string item leaves the member untouched; an empty array
// gives an empty list.
std::function<bool(const json&)> as_texts(std::vector<std::string>& out) {
  return [&out](const json& v) {
    if (!v.is_array()) return false;
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const json& item : v) {
      if (!item.is_string()) return false;
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
  };
}

// An integer literal from 0 to 2^32 - 1; a fraction, an exponent or a sign below zero is refused.
std::function<bool(const json&)> as_u32(uint32_t& out) {
  return [&out](const json& v) {
    uint64_t value;
    if (v.is_number_unsigned()) {
      value = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {  // "-0"
      value = static_cast<uint64_t>(v.get<int64_t>());
    } else {
      return false;
    }
    // 4294967295 passes; 4294967296 is refused. Floats such as 1.0 fail both branches above.
    if (value > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(value);
    return true;
  };
}

Expected<void> take(const Field& field, const json& value) {
  // A null is refused even for an optional key; leaving the key out is the only way to omit it.
  if (value.is_null()) return fail("null for \"" + std::string(field.key) + "\"");
  if (!field.take(value)) return fail("wrong type or range for \"" + std::string(field.key) + "\"");
  return {};
}

// Fills the members behind `fields` from the text. Required keys come first in every table.
// The record's own keys may not repeat; the value of a key it does not know is skipped whole,
// whatever well-formed JSON it holds (repeated names, numbers no double holds).
Expected<void> read_record(std::string_view text, std::span<const Field> fields) {
  auto parsed = json_text::parse(text, json_text::RepeatedKeys::RefuseAtTop, json_text::HugeNumbers::AsNaN);
  if (!parsed) return std::move(parsed).failure();
  const json& root = *parsed;
  // Keys are looked up in table order, and keys absent from the table are never examined.
  if (root.is_object()) {
    for (const Field& field : fields) {
      auto it = root.find(field.key);
      if (it == root.end()) {
        if (field.required) return fail("missing \"" + std::string(field.key) + "\"");
        continue;
      }
      if (auto taken = take(field, *it); !taken) return taken;
    }
    return {};
  }
  if (root.is_array()) {
    size_t required = 0;
    for (const Field& field : fields) required += field.required ? 1 : 0;
    // Arrays are positional, which is why required fields must come first. The config table has 5
    // required fields out of 11: an array of 4 or 12 values fails, while 5 to 11 values fill that
    // many leading fields.
    if (root.size() < required) return fail("array holds fewer values than the record requires");
    if (root.size() > fields.size()) return fail("array holds more values than the record has");
    for (size_t i = 0; i < root.size(); ++i) {
      if (auto taken = take(fields[i], root[i]); !taken) return taken;
    }
    return {};
  }
  // Top-level strings, numbers, booleans and null all end here.
  return fail("not a JSON object or array");
}

// indent -1 gives compact output, ensure_ascii false keeps UTF-8 as it is, and replace substitutes
// U+FFFD for invalid bytes.
std::string write(const json& value) {
  // Compact, UTF-8 kept as it is, and never a throw on bytes that are not UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only ASCII letters are lowered, so "iOS" matches "ios" but a name with non-ASCII letters never
// matches.
std::optional<Platform> platform_named(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "android") return Platform::Android;
  if (lower == "ios") return Platform::Ios;
  if (lower == "macos") return Platform::Macos;
  if (lower == "windows") return Platform::Windows;
  return std::nullopt;
}

}  // namespace

// Absent optional keys keep ConfigJson's defaults, such as warning_ca_trusted true; on failure the
// partly filled record is discarded.
Expected<ConfigJson> read_config(std::string_view text) {
  ConfigJson c;
  const Field fields[] = {
      {"anycast_servers", true, as_texts(c.anycast_servers)},
      {"discovery_domain", true, as_text(c.discovery_domain)},
      {"client_cert_der", true, as_text(c.client_cert_der)},
      {"persist_dir", true, as_text(c.persist_dir)},
      {"platform", true, as_text(c.platform)},
      {"ca_certs_der", false, as_texts(c.ca_certs_der)},
      {"device_id", false, as_text(c.device_id)},
      {"app_version", false, as_text(c.app_version)},
      {"os_version", false, as_text(c.os_version)},
      {"api_host", false, as_text(c.api_host)},
      {"warning_ca_trusted", false, as_flag(c.warning_ca_trusted)},
  };
  if (auto read = read_record(text, fields); !read) return std::move(read).failure();
  return c;
}

Expected<CoreConfig> to_core_config(const ConfigJson& record) {
  CoreConfig config;
  config.anycast_servers = record.anycast_servers;
  config.discovery_domain = record.discovery_domain;
  auto cert = base64::decode(record.client_cert_der);
  if (!cert) return fail("client_cert_der is not valid base64");
  config.client_cert_der = std::move(*cert);
  config.persist_dir = record.persist_dir;
  auto platform = platform_named(record.platform);
  if (!platform) return fail("unknown platform \"" + record.platform + "\"");
  config.platform = *platform;
  // The first bad entry stops the conversion, and its index is named in the message; later entries
  // are not decoded.
  for (size_t i = 0; i < record.ca_certs_der.size(); ++i) {
    auto ca = base64::decode(record.ca_certs_der[i]);
    if (!ca) return fail("ca_certs_der[" + std::to_string(i) + "] is not valid base64");
    config.ca_certs_der.push_back(std::move(*ca));
  }
  config.device_id = record.device_id;
  config.app_version = record.app_version;
  config.os_version = record.os_version;
  config.api_host = record.api_host;
  config.warning_ca_trusted = record.warning_ca_trusted;
  return config;
}

// Seven required fields come first, then three optional ones, so an array here may hold 7 to 10
// values.
Expected<PathSnapshot> read_snapshot(std::string_view text) {
  PathSnapshot p;
  const Field fields[] = {
      {"network_id", true, as_text(p.network_id)},
      {"satisfied", true, as_flag(p.satisfied)},
      {"validated", true, as_flag(p.validated)},
      {"captive_portal", true, as_flag(p.captive_portal)},
      {"expensive", true, as_flag(p.expensive)},
      {"constrained", true, as_flag(p.constrained)},
      {"interface_signature", true, as_text(p.interface_signature)},
      {"interface_index", false, as_u32(p.interface_index)},
      {"dns_servers", false, as_texts(p.dns_servers)},
      {"search_domains", false, as_texts(p.search_domains)},
  };
  if (auto read = read_record(text, fields); !read) return std::move(read).failure();
  return p;
}

std::vector<std::string> read_text_list(std::string_view text) {
  // Parsed with json_text's default options, not the strict ones the record readers use.
  auto parsed = json_text::parse(text);
  std::vector<std::string> list;
  // A parse failure, a non-array or any non-string item all give the empty list, which cannot be
  // told apart from "[]".
  if (!parsed || !as_texts(list)(*parsed)) return {};
  return list;
}

// An nlohmann object keeps its keys sorted, so the output is in byte order whatever order they are
// assigned in.
std::string identity_status_json(const IdentityStatus& status) {
  json j = json::object();
  j["expires_at_unix_ms"] = status.expires_at_unix_ms;
  j["has_identity"] = status.has_identity;
  j["keystore_wedged"] = status.keystore_wedged;
  j["serial"] = status.serial;
  j["server_rejected"] = status.server_rejected;
  return write(j);
}

std::string event_json(const TelemetryEvent& event) {
  json j = json::object();
  j["kind"] = event.key;
  // The event's key becomes "kind", and its message and suppressed flag nest under "payload".
  j["payload"] = json{{"message", event.message}, {"suppressed", event.suppressed}};
  j["timestamp_ms"] = event.at_ms;
  return write(j);
}

}  // namespace norvale::ffi_c_records
