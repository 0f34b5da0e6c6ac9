#include "server_addr.h"

namespace norvale::api {

std::optional<net::SocketAddr> parse_server_addr(std::string_view text, uint16_t default_port) {
  std::string_view t = net::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto full = net::parse_socket_addr(t)) return full;
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  auto ip = net::parse_ip(t);
  if (!ip) return std::nullopt;
  return net::SocketAddr{*ip, default_port, 0, 0};
}

}  // namespace norvale::api
