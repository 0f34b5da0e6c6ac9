#include "platform/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace norvale::app::platform {

void SystemHostResolver::resolve(std::string host, Done done) {
  worker_.post([host = std::move(host), done = std::move(done)] { done(lookup(host)); });
}

std::vector<std::string> SystemHostResolver::lookup(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[1025] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) text[0] = '\0';
    out.emplace_back(text);
  }
  return out;
}

}  // namespace norvale::app::platform
