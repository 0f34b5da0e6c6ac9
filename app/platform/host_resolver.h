// HostResolver: the system's name resolution, as the VPN's post-connect check uses it — the
// addresses of a host name as numeric texts.
//
//   resolve(host, done)  looks the name up and calls `done` exactly once, from any thread, with
//                        the numeric text of each address in the resolver's order ("" for one that
//                        cannot be written); an empty list when the name does not resolve. The
//                        lookup is never interrupted: a slow resolver makes `done` late, not lost.
// SystemHostResolver runs getaddrinfo and getnameinfo (NI_NUMERICHOST) on a worker queue of its
// own, so the caller's thread never blocks on the resolver.
//
// AbandonableLookups: blocking lookups that a stop can walk away from. getaddrinfo cannot be
// interrupted (a silent resolver holds it 5 s per try), so each lookup runs on a detached thread
// that owns what it touches; the caller waits for its answer or for abandon(), whichever comes
// first. An abandoned lookup finishes by itself later and its answer is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

class AbandonableLookups {
 public:
  // A blocking lookup of a host's addresses; it must own everything it uses (it may outlive
  // this object). The default is resolveHostAddresses (tcp_client.h).
  using Lookup = std::function<std::vector<std::string>(const std::string& host)>;
  explicit AbandonableLookups(Lookup lookup = {});

  // The host's addresses, or none when abandon() came before the answer. Blocks until then.
  std::optional<std::vector<std::string>> resolve(const std::string& host) const;
  // From any thread: every resolve waiting now, and every later one, returns none at once.
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvale::app::platform
