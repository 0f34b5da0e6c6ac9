// PortalProbe: one plain-HTTP probe of the vendor's probe endpoint, and the judging of its reply:
// the endpoint's own answer (its marker text: no portal), a redirect elsewhere (a captive
// portal's sign-in page: its URL and lower-case host), or anything else (unknown).
//
//   run(url, timeout, ...)  connects over TCP to the URL's host and port (80 when it gives
//                           none), sends the request text below, reads 1 to 16,384 bytes at a
//                           time until the peer completes, a read fails or 32,768 bytes or more
//                           are buffered, and judges what arrived. The completion runs exactly
//                           once, on the probe's own serial queue — or at once on the caller's
//                           thread, with unknown, when the URL cannot be used (run then gives no
//                           probe). A probe that has no verdict `timeout` after its start (on the
//                           given clocks) ends with unknown. Keep the probe until its completion
//                           has run; dropping it cancels the exchange.
//   parseResponse(text)     status, Location and body of a reply, or none when it is not HTTP.
//   classify(...)           the verdict for a parsed reply.
// A reply is hostile input: the text is scanned by hand, never with a regular-expression engine
// (whose matcher recurses per character). Texts here are ISO Latin-1, one character per byte, as
// the reply is decoded; every URL the verdict carries passed the URL parser, so it is ASCII.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clocks.h"
#include "platform/runtime.h"
#include "platform/tcp_client.h"
#include "protection/url_reference.h"

namespace norvale::app::protection {

struct PortalProbeVerdict {
  enum class Kind { portal, noPortal, unknown };
  Kind kind = Kind::unknown;
  std::string url;   // portal: the sign-in page's absolute URL
  std::string host;  // portal: its host, lower case

  static PortalProbeVerdict portal(std::string url, std::string host) {
    return {Kind::portal, std::move(url), std::move(host)};
  }
  static PortalProbeVerdict noPortal() { return {Kind::noPortal, {}, {}}; }
  static PortalProbeVerdict unknown() { return {Kind::unknown, {}, {}}; }
  bool operator==(const PortalProbeVerdict&) const = default;
};

struct ProbeResponse {
  int64_t status = 0;
  std::optional<std::string> location;
  std::optional<std::string> body;  // none without a blank line after the head
  bool operator==(const ProbeResponse&) const = default;
};

class PortalProbe {
 public:
  using Completion = std::function<void(PortalProbeVerdict)>;

  static constexpr std::string_view marker = "norvale-probe-ok";
  static constexpr std::chrono::seconds defaultTimeout{3};
  static constexpr size_t minimumRead = 1;
  static constexpr size_t maximumRead = 16'384;
  static constexpr size_t stopReadingAt = 32'768;
  static constexpr size_t metaTagWindow = 1'024;
  static constexpr std::string_view queueLabel = "com.norvale.v2.portalprobe.io";

  static std::unique_ptr<PortalProbe> run(std::string_view url, platform::Nanos timeout, std::string vendorDomain,
                                          std::shared_ptr<const platform::Clocks> clocks, Completion completion);
  ~PortalProbe();
  PortalProbe(const PortalProbe&) = delete;
  PortalProbe& operator=(const PortalProbe&) = delete;

  static std::optional<ProbeResponse> parseResponse(std::string_view text);
  static PortalProbeVerdict classify(const ProbeResponse& response, std::string_view probeURL,
                                     std::string_view vendorDomain);
  // The exact request for a probe URL (its path, "/" when empty; its host without port).
  static std::string requestText(const UrlReference& url);
  // A meta refresh URL of a body, in lower case.
  static std::optional<std::string> metaRefreshURL(std::string_view body);
  // The URL of a script assignment to location, window.location or (window.)location.href,
  // quoted in single or double quotes, as written.
  static std::optional<std::string> scriptLocationURL(std::string_view body);

 private:
  struct State;
  PortalProbe(std::shared_ptr<const platform::Clocks> clocks);
  static void finish(const std::shared_ptr<State>& state, PortalProbeVerdict verdict);

  platform::SerialQueue queue_;
  std::shared_ptr<State> state_;
  std::thread io_;
};

}  // namespace norvale::app::protection
