// One outgoing TCP connection driven by blocking calls on one thread, which another thread can
// cancel at any moment: a cancelled connection fails its pending call and every later one at
// once. The platform's connection object for plain-HTTP exchanges (the captive-portal probe).
// Connecting resolves a host name first when the host is not an address literal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::platform {

class TcpClient {
 public:
  struct ReadResult {
    std::vector<uint8_t> data;          // 1 to `maxBytes` bytes, or none
    bool complete = false;              // the peer closed its side
    std::optional<std::string> error;   // why the read failed (cancelled included)
  };

  TcpClient();
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // None when connected; otherwise why not.
  std::optional<std::string> connect(const std::string& host, uint16_t port);
  std::optional<std::string> sendAll(std::string_view data);
  ReadResult read(size_t maxBytes);
  // From any thread.
  void cancel();
  bool cancelled() const { return cancelled_; }

 private:
  // Waits until the socket is ready for `events` or the connection is cancelled.
  bool waitFor(short events);

  int fd_ = -1;
  int cancelFd_ = -1;
  std::atomic<bool> cancelled_{false};
};

// The addresses a host name resolves to, as texts, in the resolver's order without repeats;
// a literal gives itself. Blocks while the system's resolver works.
std::vector<std::string> resolveHostAddresses(const std::string& host);

}  // namespace norvale::app::platform
