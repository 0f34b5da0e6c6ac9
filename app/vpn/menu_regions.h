// The menu bar's VPN regions (menubar::VpnRegions) over the VPN API client: the menu's list (the
// region cache, else the built-in list), the cache alone, and a fetch that only fills the cache.
// A region id the session's core would refuse is the server's mistake: the menu leaves it out, and
// the fetch that brought it logs each such id once.
#pragma once

#include <memory>
#include <vector>

#include "core_policy.h"
#include "menubar/neighbours.h"
#include "support/support_log.h"
#include "vpn/vpn_api_client.h"

namespace norvale::app::vpn {

class ApiVpnRegions final : public menubar::VpnRegions {
 public:
  ApiVpnRegions(std::shared_ptr<VpnApiClient> api, std::shared_ptr<const CorePolicy> core,
                support::SupportLogBuffer& log)
      : api_(std::move(api)), core_(std::move(core)), log_(log) {}
  std::vector<menubar::VpnRegion> regionsForMenu() override;
  std::vector<menubar::VpnRegion> loadRegionsFromCache() override;
  platform::Task<void> fetchRegions() override;

 private:
  std::vector<menubar::VpnRegion> usable(const std::vector<VpnRegion>& regions) const;

  std::shared_ptr<VpnApiClient> api_;
  std::shared_ptr<const CorePolicy> core_;
  support::SupportLogBuffer& log_;
};

}  // namespace norvale::app::vpn
