/*
 * Lists network links by sending one RTM_GETLINK dump request on a route netlink socket and
 * parsing the kernel's reply datagrams. listNetworkLinks owns the socket and the receive loop and
 * passes each datagram to parseLinkDump. That function walks the netlink messages, keeps those
 * with the request's sequence number, and hands each link message to readLink. readLink walks the
 * attributes after the ifinfomsg header with forEachAttribute, taking the name and, from the
 * nested link-info attribute, the kind. Each header is copied out with readAt after a length
 * check, so malformed input ends a walk instead of reading past the buffer.
 */
#include "platform/network_links.h"

// clang-format off
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if_link.h>
// clang-format on
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvale::app::platform {

namespace {

// The datagram is any bytes: headers are copied out, never read in place.
template <class T>
bool readAt(std::span<const uint8_t> bytes, size_t at, T& out) {
  // Written as two comparisons so that `at + sizeof(T)` is never computed and cannot wrap around.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// An attribute's text, up to its first zero byte.
std::string attributeText(std::span<const uint8_t> payload) {
  // Without a zero byte the whole payload becomes the text.
  size_t n = 0;
  while (n < payload.size() && payload[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(payload.data()), n);
}

// Calls `visit(type, payload)` for each attribute in `bytes`; false when one does not fit.
template <class Visit>
bool forEachAttribute(std::span<const uint8_t> bytes, Visit visit) {
  size_t at = 0;
  while (at < bytes.size()) {
    rtattr header{};
    if (!readAt(bytes, at, header)) return false;
    // A length below the header size would never advance the walk, and one past the end would read
    // outside the span; either rejects the whole span.
    if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size() - at) return false;
    // NLA_TYPE_MASK drops the kernel's flag bits from the type, so nested attributes still match
    // their plain type numbers.
    visit(static_cast<uint16_t>(header.rta_type & NLA_TYPE_MASK),
          bytes.subspan(at + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0)));
    const size_t step = RTA_ALIGN(header.rta_len);
    // Alignment padding after the last attribute may reach past the end, so the walk stops rather
    // than stepping out of range; with 6 bytes left and rta_len 5, the step is 8 and the loop
    // ends.
    if (step >= bytes.size() - at) break;
    at += step;
  }
  return true;
}

std::optional<NetworkLink> readLink(std::span<const uint8_t> payload) {
  // A message too short for the link header carries no link.
  if (payload.size() < NLMSG_ALIGN(sizeof(ifinfomsg))) return std::nullopt;
  NetworkLink link;
  const bool whole = forEachAttribute(payload.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](uint16_t type, auto value) {
    if (type == IFLA_IFNAME) {
      link.name = attributeText(value);
    } else if (type == IFLA_LINKINFO) {
      // The nested walk's result is ignored: a damaged link-info block costs only the kind, not
      // the link.
      forEachAttribute(value, [&](uint16_t inner, auto text) {
        if (inner == IFLA_INFO_KIND) link.kind = attributeText(text);
      });
    }
  });
  // One attribute that does not fit, or a missing name, drops this link while the dump goes on.
  if (!whole || link.name.empty()) return std::nullopt;
  return link;
}

// Closes the socket on every return path of listNetworkLinks.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

LinkDumpStep parseLinkDump(std::span<const uint8_t> datagram, uint32_t sequence, std::vector<NetworkLink>& links) {
  size_t at = 0;
  while (at < datagram.size()) {
    nlmsghdr header{};
    if (!readAt(datagram, at, header)) return LinkDumpStep::failed;
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at) return LinkDumpStep::failed;
    const std::span<const uint8_t> payload = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    // Messages with another sequence number are skipped but still stepped over, so the walk
    // reaches the ones that follow.
    if (header.nlmsg_seq == sequence) {
      if (header.nlmsg_type == NLMSG_DONE) return LinkDumpStep::done;
      // An error message for this request ends the whole dump as failed.
      if (header.nlmsg_type == NLMSG_ERROR) return LinkDumpStep::failed;
      if (header.nlmsg_type == RTM_NEWLINK) {
        if (std::optional<NetworkLink> link = readLink(payload)) links.push_back(std::move(*link));
      }
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    // The same stop as in forEachAttribute: padding past the datagram's end ends the walk instead
    // of moving `at` out of range.
    if (step >= datagram.size() - at) break;
    at += step;
  }
  // Reaching the end of a datagram without NLMSG_DONE means the dump goes on in the next datagram.
  return LinkDumpStep::more;
}

std::optional<std::vector<NetworkLink>> listNetworkLinks() {
  Descriptor sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (sock.fd < 0) return std::nullopt;
  // A one-second receive timeout makes recv fail if the kernel stays silent, instead of blocking
  // forever.
  const timeval wait{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  constexpr uint32_t sequence = 1;
  struct {
    nlmsghdr header;
    ifinfomsg link;
  } request{};
  // The request is a netlink header followed by an ifinfomsg; AF_UNSPEC together with NLM_F_DUMP
  // asks for every link.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = sequence;
  request.link.ifi_family = AF_UNSPEC;
  // A zeroed sockaddr_nl has port id 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  std::vector<NetworkLink> links;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    // MSG_TRUNC makes recv return the datagram's full length even when only part of it fit, which
    // is how the check below spots truncation.
    const ssize_t n = ::recv(sock.fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    // Nothing within the wait, an error, or a datagram larger than the buffer.
    if (n <= 0 || static_cast<size_t>(n) > buffer.size()) return std::nullopt;
    switch (parseLinkDump(std::span(buffer.data(), static_cast<size_t>(n)), sequence, links)) {
      case LinkDumpStep::done:
        return links;
      case LinkDumpStep::failed:
        return std::nullopt;
      case LinkDumpStep::more:
        break;
    }
  }
}

}  // namespace norvale::app::platform
