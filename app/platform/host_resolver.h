// HostResolver: the system's name resolution, as the VPN's post-connect check uses it — the
// addresses of a host name as numeric texts.
//
//   resolve(host, done)  looks the name up and calls `done` exactly once, from any thread, with
//                        the numeric text of each address in the resolver's order ("" for one that
//                        cannot be written); an empty list when the name does not resolve. The
//                        lookup is never interrupted: a slow resolver makes `done` late, not lost.
// SystemHostResolver runs getaddrinfo and getnameinfo (NI_NUMERICHOST) on a worker queue of its
// own, so the caller's thread never blocks on the resolver.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime.h"

namespace norvale::app::platform {

class HostResolver {
 public:
  using Done = std::function<void(std::vector<std::string> addresses)>;
  virtual ~HostResolver() = default;
  virtual void resolve(std::string host, Done done) = 0;
};

class SystemHostResolver final : public HostResolver {
 public:
  void resolve(std::string host, Done done) override;
  // The lookup itself, blocking.
  static std::vector<std::string> lookup(const std::string& host);

 private:
  SerialQueue worker_{"com.norvale.v2.resolver"};
};

}  // namespace norvale::app::platform
