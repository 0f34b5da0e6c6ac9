/*
 * Trimmed text is tried as a full socket address first; otherwise it must be a bare IP, which gets
 * `default_port`.
 */
#include "server_addr.h"

namespace norvale::server_addr {

std::optional<netaddr::SocketAddr> parse_server_addr(std::string_view text, uint16_t default_port) {
  std::string_view t = netaddr::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto full = netaddr::parse_socket_addr(t)) return full;
  // A bracketed address without a port, as in "[v6]", loses its brackets here so that parse_ip can
  // read it.
  if (t.size() > 1 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  auto ip = netaddr::parse_ip(t);
  if (!ip) return std::nullopt;
  return netaddr::SocketAddr{*ip, default_port, 0, 0};
}

}  // namespace norvale::server_addr
