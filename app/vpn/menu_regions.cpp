/*
 * Passes the VPN client's region lists through the core policy before the menu sees them. Ids the
 * core refuses are dropped from the cached or built-in list, and a fetch only logs them.
 */
#include "vpn/menu_regions.h"

namespace norvale::app::vpn {

std::vector<menubar::VpnRegion> ApiVpnRegions::usable(const std::vector<VpnRegion>& regions) const {
  std::vector<menubar::VpnRegion> out;
  out.reserve(regions.size());
  for (const VpnRegion& region : regions) {
    // The flag is computed here, from the region table or the globe, not stored in the cache.
    if (core_->regionAllowed(region.id)) out.push_back({region.id, region.displayName, region.flag()});
  }
  return out;
}

std::vector<menubar::VpnRegion> ApiVpnRegions::regionsForMenu() {
  std::vector<menubar::VpnRegion> cached = loadRegionsFromCache();
  // A cache whose every id the core refuses also comes back empty, so it falls back to the
  // built-in list, filtered the same way.
  return cached.empty() ? usable(VpnApiClient::fallbackRegions()) : cached;
}

std::vector<menubar::VpnRegion> ApiVpnRegions::loadRegionsFromCache() { return usable(api_->loadRegionsFromCache()); }

platform::Task<void> ApiVpnRegions::fetchRegions() {
  // The list itself is not used: the menu shows the cache at its next opening.
  const std::shared_ptr<VpnApiClient> api = api_;
  // The client itself caches a non-empty list; a failed fetch ends here without any log.
  const std::optional<std::vector<VpnRegion>> fetched = co_await api->fetchRegions();
  if (!fetched) co_return;
  for (const VpnRegion& region : *fetched) {
    if (core_->regionAllowed(region.id)) continue;
    log_.warn("VPN", "region " + support::quotedForLog(region.id) +
                         " from the server left out: not a region id the VPN can use");
  }
}

}  // namespace norvale::app::vpn
