// The update manifest comes from the download host. Any body must decode safely or not at all;
// a manifest that decodes writes back to a text that decodes the same; its download URL is read
// by the fetch's own parser, and the download gate never passes a URL whose host the decision's
// host test refused; version texts compare without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/update_manifest.h"
#include "support/version_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::support;
  const std::optional<VersionInfo> info = VersionInfo::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  if (VersionInfo::decode(info->encode()) != info) std::abort();
  static const UpdateHostAllowList list("https://downloads.norvale.example/macos/version.json");
  const bool allowed = list.hostAllowed(info->downloadURL);
  const auto location = list.downloadLocation(info->downloadURL);
  if (location && (!allowed || !location->is_https() || location->host() != "downloads.norvale.example")) std::abort();
  const std::string minimum = info->minimumVersion.value_or("");
  if (VersionCompare::isNewer(info->version, minimum) && VersionCompare::isNewer(minimum, info->version)) std::abort();
  (void)VersionCompare::isForcedUpdate(info->version, minimum);
  return 0;
}
