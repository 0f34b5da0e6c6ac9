// A captive portal's reply is hostile input: any bytes (up to the probe's 32 KiB and more) must be
// parsed and judged without a crash or a regular-expression blow-up, and a portal verdict must
// carry a non-empty lower-case host that is neither the probe host nor the vendor's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"
#include "protection/portal_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::protection;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto response = PortalProbe::parseResponse(text);
  if (!response) return 0;
  const PortalProbeVerdict verdict = PortalProbe::classify(*response, "http://198.51.100.80/probe", "norvale.test");
  if (verdict.kind == PortalProbeVerdict::Kind::portal) {
    const std::string& host = verdict.host;
    if (host.empty() || host == "198.51.100.80" || host == "norvale.test" || host.ends_with(".norvale.test") ||
        norvale::app::platform::ascii_lower(host) != host) {
      std::abort();
    }
  }
  return 0;
}
