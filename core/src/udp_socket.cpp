/*
 * Opens the connected UDP socket a plain DNS query uses and sends the query on it; each failing
 * step closes the descriptor before returning -1.
 */
#include "udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

namespace norvale::udp_socket {

int open_query_socket(const netaddr::SocketAddr& server, std::span<const uint8_t> query, bool nonblocking) {
  const int family = server.ip.v6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_storage local{};
  unsigned local_len = 0;
  // Port 0 on the family's unspecified address lets the system pick the local address and port;
  // connect then limits recv to datagrams from the server.
  netaddr::to_sockaddr(netaddr::SocketAddr{netaddr::IpAddr{server.ip.v6, {}}, 0, 0, 0}, &local, &local_len);
  sockaddr_storage remote{};
  unsigned remote_len = 0;
  netaddr::to_sockaddr(server, &remote, &remote_len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0 ||
      ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace norvale::udp_socket
