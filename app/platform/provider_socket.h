// Provider messages between the application and the tunnel host over a local socket
// (AF_UNIX, stream) that only their user can reach: the socket lives in the owner-only state
// folder, is made 0600, and the host answers only peers of its own user (or root).
//
// One message per connection. The client sends a request frame, the host answers with a reply
// frame and closes:
//   request  4 bytes big-endian length (at most maxMessageBytes), then the message bytes
//   reply    1 byte: 0 no reply, 1 a reply; then 4 bytes big-endian length and the reply bytes
//            (length 0 after a 0)
// FrameReader reads either kind from bytes as they arrive (the socket is outside input: a length
// beyond the limit or an unknown reply kind is an error, never an allocation).
//
//   ProviderSocketServer  binds the path (replacing a stale socket there, nothing else), accepts
//                         on a thread of its own and calls the handler there, one message at a
//                         time; a client that does not finish its request within 2 s is dropped.
//   sendProviderMessage   connects and sends at once (an error when that fails), then waits up to
//                         `timeout` for the reply: the reply, or none when the host answered
//                         none, closed without answering or did not answer in time.
//   probeProviderSocket   whether a host accepts connections on the path now.
// The application's side never blocks without a limit: connecting gives up after a short limit
// (a host that is alive but not accepting, its backlog full, reads as not there), writing the
// request and waiting for the reply have theirs, and a CancelSignal ends a wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/bytes.h"

namespace norvale::app::platform {

inline constexpr size_t maxMessageBytes = 1 << 20;
// How long the application tries to connect to a host's socket.
inline constexpr std::chrono::milliseconds providerConnectLimit{300};

// Raised once, by whoever tears down; every exchange waiting with it gives up at once, and
// none starts waiting afterwards.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }  // readable once raised

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

class FrameReader {
 public:
  enum class Kind { request, reply };
  enum class Status { needMore, done, error };
  explicit FrameReader(Kind kind) : kind_(kind) {}

  // Takes bytes; how many it used (it stops at the end of the frame, at done or error).
  size_t feed(const uint8_t* data, size_t size);
  Status status() const { return status_; }
  // done: the message (request) or the reply (none for "no reply").
  const std::optional<Bytes>& frame() const { return frame_; }
  const std::string& error() const { return error_; }

 private:
  Kind kind_;
  Status status_ = Status::needMore;
  std::vector<uint8_t> header_;
  size_t expected_ = 0;
  bool haveHeader_ = false;
  std::optional<Bytes> frame_;
  std::string error_;
};

Bytes encodeRequestFrame(const Bytes& message);
Bytes encodeReplyFrame(const std::optional<Bytes>& reply);

class ProviderSocketServer {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes& message)>;

  ProviderSocketServer() = default;
  ~ProviderSocketServer();
  ProviderSocketServer(const ProviderSocketServer&) = delete;
  ProviderSocketServer& operator=(const ProviderSocketServer&) = delete;

  // None when listening; otherwise why not.
  std::optional<std::string> start(const std::filesystem::path& path, Handler handler);
  // Stops accepting and removes the socket file.
  void stop();

 private:
  void serve();
  void answer(int client);

  std::filesystem::path path_;
  Handler handler_;
  int fd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

struct ProviderSendResult {
  std::optional<std::string> error;  // the message could not be sent
  std::optional<Bytes> reply;
};

// Connects and sends; then `awaitReply` (may block up to the time-out) gives the reply.
class ProviderMessageExchange {
 public:
  ProviderMessageExchange() = default;
  ProviderMessageExchange(ProviderMessageExchange&& other) noexcept;
  ProviderMessageExchange& operator=(ProviderMessageExchange&&) = delete;
  ~ProviderMessageExchange();

  // None when sent; otherwise why not. Connecting takes at most `connectLimit`, writing the
  // request at most `sendLimit` after that.
  std::optional<std::string> send(const std::filesystem::path& path, const Bytes& message,
                                  std::chrono::milliseconds connectLimit = providerConnectLimit,
                                  std::chrono::milliseconds sendLimit = std::chrono::seconds(5));
  std::optional<Bytes> awaitReply(std::chrono::milliseconds timeout, const CancelSignal* cancel = nullptr);

 private:
  int fd_ = -1;
};

ProviderSendResult sendProviderMessage(const std::filesystem::path& path, const Bytes& message,
                                       std::chrono::milliseconds timeout);
bool probeProviderSocket(const std::filesystem::path& path, std::chrono::milliseconds limit = providerConnectLimit);

}  // namespace norvale::app::platform
