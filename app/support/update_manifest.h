// The update manifest ("/macos/version.json" on the vendor's download host) and the tests a
// download URL must pass.
//
// VersionInfo::decode is strict: a JSON object whose required keys ("version", "download_url")
// are strings and whose optional keys, when present and not null, have their exact JSON types
// ("build_number" an integer, "is_signed" a boolean, the rest strings); keys not listed are
// ignored; anything else makes the whole manifest unreadable. encode() writes it back with the
// same keys in the same order, absent optional keys left out.
//
// UpdateHostAllowList holds the one download host (the manifest URL's host, lower case). Both
// tests read the URL with the HTTPS client's own parser (platform/url.h):
//   hostAllowed         the URL parses, has a host, and the host is in the list;
//   downloadLocation    the same with the scheme https; the Url the download then fetches.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace norvale::app::support {

struct VersionInfo {
  std::string version;
  std::optional<int64_t> buildNumber;
  std::optional<std::string> releaseDate;
  std::string downloadURL;
  std::optional<std::string> sha256;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> minimumMacosVersion;
  std::optional<std::string> minimumVersion;
  std::optional<bool> isSigned;

  static std::optional<VersionInfo> decode(std::string_view json);
  std::string encode() const;
  // "sha256" present and not empty.
  bool hasSha256() const { return sha256 && !sha256->empty(); }
  bool operator==(const VersionInfo&) const = default;
};

class UpdateHostAllowList {
 public:
  // The host of the manifest URL; an unreadable URL allows no host.
  explicit UpdateHostAllowList(std::string_view manifestURL);

  bool hostAllowed(std::string_view url) const;
  std::optional<platform::Url> downloadLocation(std::string_view url) const;
  const std::set<std::string>& hosts() const { return hosts_; }

 private:
  std::set<std::string> hosts_;
};

// The lower-cased host of a URL, "" when it has none or does not parse.
std::string urlHost(std::string_view url);

}  // namespace norvale::app::support
