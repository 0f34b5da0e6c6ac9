#include "vpn/menu_regions.h"

namespace norvale::app::vpn {

namespace {

std::vector<menubar::VpnRegion> forMenu(const std::vector<VpnRegion>& regions) {
  std::vector<menubar::VpnRegion> out;
  out.reserve(regions.size());
  for (const VpnRegion& region : regions) out.push_back({region.id, region.displayName, region.flag()});
  return out;
}

}  // namespace

std::vector<menubar::VpnRegion> ApiVpnRegions::regionsForMenu() { return forMenu(api_->regionsForMenu()); }

std::vector<menubar::VpnRegion> ApiVpnRegions::loadRegionsFromCache() { return forMenu(api_->loadRegionsFromCache()); }

platform::Task<void> ApiVpnRegions::fetchRegions() {
  // The list itself is not used: the menu shows the cache at its next opening.
  const std::shared_ptr<VpnApiClient> api = api_;
  (void)co_await api->fetchRegions();
}

}  // namespace norvale::app::vpn
