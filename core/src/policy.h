// Policy commands: the core's stateless command entry. A command kind and a request in JSON
// text go in, a response in JSON text comes out; no core object is needed and nothing is kept
// between calls, so any thread may call it at any time. The answer is always one compact JSON
// object with its keys in byte order, valid UTF-8; a refused request is {"error": "..."}. The
// call never throws: malformed JSON, an unknown kind, unusable fields and bytes that are not
// UTF-8 all end in an answer. The C interface and the binding both reach it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "consts.h"

namespace norvale::policy {

// The built-in values the commands fall back to. The defaults are the system's; a test (or a
// host that links the core directly) passes its own.
struct PolicySettings {
  // Asked by "discovery.query" when the request names no host.
  std::string discovery_domain{consts::kDiscoveryDomain};
  // Used by "discovery.apply" when the request's "baked" list holds no text.
  std::vector<std::string> baked_servers = default_baked_servers();

  static std::vector<std::string> default_baked_servers();
};

std::string core_policy(std::string_view kind, std::string_view request_json) noexcept;
std::string core_policy(std::string_view kind, std::string_view request_json,
                        const PolicySettings& settings) noexcept;

}  // namespace norvale::policy
