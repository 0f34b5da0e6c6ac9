/*
 * Turns the update manifest's JSON text into a VersionInfo and back, and checks download URLs
 * against the manifest URL's host. decode runs each listed key through read, which returns the
 * member, reports it absent, or rejects the whole document on a wrong type. encode writes those
 * keys back in decode's order and leaves absent optional keys out. UpdateHostAllowList is filled
 * only by its constructor. Its two tests and urlHost all parse the URL with platform::Url::parse
 * and compare hosts.
 */
#include "support/update_manifest.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace norvale::app::support {

namespace {

using nlohmann::json;

enum class Kind { text, integer, boolean };

// The member's value when present and not null; a mistyped one makes the manifest unreadable.
bool read(const json& object, const char* key, Kind kind, bool required, const json** out) {
  *out = nullptr;
  const auto it = object.find(key);
  // Absent and JSON null count the same: *out stays null, and the call succeeds only when the key
  // is optional, so a missing "version" fails while a missing "sha256" does not.
  if (it == object.end() || it->is_null()) return !required;
  switch (kind) {
    case Kind::text:
      if (!it->is_string()) return false;
      break;
    case Kind::integer:
      if (!it->is_number_integer()) return false;  // unsigned values are integers too
      // An unsigned value above the int64_t maximum, such as 9223372036854775808, is refused here
      // so that decode's get<int64_t>() never turns it into a negative build number; a float such
      // as 3.0 already failed the check above.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      break;
    case Kind::boolean:
      if (!it->is_boolean()) return false;
      break;
  }
  *out = &*it;
  return true;
}

}  // namespace

std::optional<VersionInfo> VersionInfo::decode(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so it
  // ends here as nullopt just as an array or a bare string would.
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  VersionInfo info;
  const json* v = nullptr;
  // Shares v with the surrounding reads; exactly one of optional and mandatory is passed, and the
  // first key that fails returns nullopt for the whole manifest.
  auto text_of = [&](const char* key, bool required, std::optional<std::string>* optional,
                     std::string* mandatory) {
    if (!read(doc, key, Kind::text, required, &v)) return false;
    if (v != nullptr) {
      if (mandatory) *mandatory = v->get<std::string>();
      if (optional) *optional = v->get<std::string>();
    }
    return true;
  };
  if (!text_of("version", true, nullptr, &info.version)) return std::nullopt;
  if (!read(doc, "build_number", Kind::integer, false, &v)) return std::nullopt;
  if (v != nullptr) info.buildNumber = v->get<int64_t>();
  if (!text_of("release_date", false, &info.releaseDate, nullptr)) return std::nullopt;
  if (!text_of("download_url", true, nullptr, &info.downloadURL)) return std::nullopt;
  if (!text_of("sha256", false, &info.sha256, nullptr)) return std::nullopt;
  if (!text_of("release_notes", false, &info.releaseNotes, nullptr)) return std::nullopt;
  if (!text_of("minimum_macos_version", false, &info.minimumMacosVersion, nullptr)) return std::nullopt;
  if (!text_of("minimum_version", false, &info.minimumVersion, nullptr)) return std::nullopt;
  if (!read(doc, "is_signed", Kind::boolean, false, &v)) return std::nullopt;
  if (v != nullptr) info.isSigned = v->get<bool>();
  return info;
}

std::string VersionInfo::encode() const {
  // ordered_json keeps insertion order, so the output lists the keys in decode's reading order
  // rather than sorted.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  if (buildNumber) out["build_number"] = *buildNumber;
  if (releaseDate) out["release_date"] = *releaseDate;
  out["download_url"] = downloadURL;
  if (sha256) out["sha256"] = *sha256;
  if (releaseNotes) out["release_notes"] = *releaseNotes;
  if (minimumMacosVersion) out["minimum_macos_version"] = *minimumMacosVersion;
  if (minimumVersion) out["minimum_version"] = *minimumVersion;
  if (isSigned) out["is_signed"] = *isSigned;
  // Decoded texts are UTF-8 already; others are written with replacement characters.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

UpdateHostAllowList::UpdateHostAllowList(std::string_view manifestURL) {
  // A URL without a host leaves the set empty, and then both tests below refuse every URL.
  if (std::optional<platform::Url> url = platform::Url::parse(manifestURL); url && !url->host().empty()) {
    hosts_.insert(url->host());
  }
}

bool UpdateHostAllowList::hostAllowed(std::string_view url) const {
  const std::optional<platform::Url> parsed = platform::Url::parse(url);
  return parsed && !parsed->host().empty() && hosts_.count(parsed->host()) == 1;
}

std::optional<platform::Url> UpdateHostAllowList::downloadLocation(std::string_view url) const {
  std::optional<platform::Url> parsed = platform::Url::parse(url);
  if (!parsed || !parsed->is_https() || parsed->host().empty() || hosts_.count(parsed->host()) == 0) return std::nullopt;
  return parsed;
}

std::string urlHost(std::string_view url) {
  const std::optional<platform::Url> parsed = platform::Url::parse(url);
  return parsed ? parsed->host() : std::string();
}

}  // namespace norvale::app::support
