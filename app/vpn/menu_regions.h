// The menu bar's VPN regions (menubar::VpnRegions) over the VPN API client: the menu's list (the
// region cache, else the built-in list), the cache alone, and a fetch that only fills the cache.
#pragma once

#include <memory>
#include <vector>

#include "menubar/neighbours.h"
#include "vpn/vpn_api_client.h"

namespace norvale::app::vpn {

class ApiVpnRegions final : public menubar::VpnRegions {
 public:
  explicit ApiVpnRegions(std::shared_ptr<VpnApiClient> api) : api_(std::move(api)) {}
  std::vector<menubar::VpnRegion> regionsForMenu() override;
  std::vector<menubar::VpnRegion> loadRegionsFromCache() override;
  platform::Task<void> fetchRegions() override;

 private:
  std::shared_ptr<VpnApiClient> api_;
};

}  // namespace norvale::app::vpn
