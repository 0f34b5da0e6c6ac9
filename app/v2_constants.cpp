/*
 * Builds the paths and URLs whose host or folder depends on the running deployment or environment.
 * Each API URL is the settings' API origin followed by a fixed path, and the update URLs hang off
 * the download origin. The identity tick stamp's folder depends on whether the environment offers
 * a group container.
 */
#include "v2_constants.h"

namespace norvale::app::V2Constants {

std::filesystem::path coreIdentityTickStampURL(const platform::AppEnvironment& env) {
  constexpr std::string_view stamp = "identity_driver_tick";
  // With a container the stamp lives directly inside it; only without one is the root-owned folder
  // used.
  if (env.group_container) return *env.group_container / stamp;
  // The tunnel host runs as root: root's application-support folder, as this platform lays it out.
  return env.system_path("/root/.local/share/NorvaleV2") / stamp;
}

namespace API {
std::string baseURL(const DeploymentSettings& s) { return s.apiOrigin; }
// No separator is inserted: each path constant already begins with "/".
std::string enrollURL(const DeploymentSettings& s) { return s.apiOrigin + std::string(enrollPath); }
std::string eventsURL(const DeploymentSettings& s) { return s.apiOrigin + std::string(eventsPath); }
std::string logsURL(const DeploymentSettings& s) { return s.apiOrigin + std::string(logsPath); }
std::string vpnConfigURL(const DeploymentSettings& s) { return s.apiOrigin + std::string(vpnConfigPath); }
std::string vpnRegionsURL(const DeploymentSettings& s) { return s.apiOrigin + std::string(vpnRegionsPath); }
}  // namespace API

namespace Update {
std::string baseURL(const DeploymentSettings& s) { return s.downloadOrigin + std::string(basePath); }
std::string manifestURL(const DeploymentSettings& s) { return baseURL(s) + "/" + std::string(versionManifestFile); }
}  // namespace Update

}  // namespace norvale::app::V2Constants
