/*
 * Carries one message per connection over a Unix stream socket: frames are encoded and decoded
 * here, the host accepts and answers on its own thread, and the application connects, sends and
 * awaits one reply. FrameReader takes bytes as recv delivers them, the header one byte at a time
 * and then the body, and readFrame feeds it while waitFor polls the socket. The host's serve loop
 * polls the listening socket beside an eventfd that stop() writes to, and answers each client in
 * turn before it accepts the next. On the application's side send() must come before awaitReply(),
 * which closes the socket. A raised CancelSignal makes its eventfd readable, which ends any
 * waitFor given that signal.
 */
#include "platform/provider_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace norvale::app::platform {

using Clock = std::chrono::steady_clock;

// ---- frames ----

size_t FrameReader::feed(const uint8_t* data, size_t size) {
  // used counts the bytes taken from this call; the loop stops at done or error, so bytes past the
  // frame stay unused and the caller can see where it stopped.
  size_t used = 0;
  // A request header is the 4-byte length alone; a reply header is a kind byte and then the
  // length.
  const size_t headerSize = kind_ == Kind::request ? 4 : 5;
  while (used < size && status_ == Status::needMore) {
    if (!haveHeader_) {
      // The header is gathered byte by byte, so a header split across several recv calls still
      // decodes.
      header_.push_back(data[used++]);
      if (header_.size() < headerSize) continue;
      // The length starts at offset 1 in a reply, after the kind byte, and at offset 0 in a
      // request.
      const uint8_t* length = header_.data() + (headerSize - 4);
      // Big-endian: the bytes 00 00 01 00 give 256.
      expected_ = (size_t{length[0]} << 24) | (size_t{length[1]} << 16) | (size_t{length[2]} << 8) | length[3];
      haveHeader_ = true;
      // The kind is checked first, then a "no reply" must carry length 0, then the limit, all
      // before reserve(), so a hostile length never allocates.
      if (kind_ == Kind::reply && header_[0] > 1) {
        status_ = Status::error;
        error_ = "unknown reply kind";
      } else if (kind_ == Kind::reply && header_[0] == 0 && expected_ != 0) {
        status_ = Status::error;
        error_ = "no reply with a length";
      } else if (expected_ > maxMessageBytes) {
        status_ = Status::error;
        error_ = "frame too long";
      } else if (kind_ == Kind::reply && header_[0] == 0) {
        // frame_ stays an empty optional, which tells "no reply" apart from a reply of zero bytes.
        status_ = Status::done;  // no reply
      } else {
        frame_.emplace();
        frame_->reserve(expected_);
        // A zero-length request or a reply of kind 1 with length 0 is done at once, with empty
        // Bytes.
        if (expected_ == 0) status_ = Status::done;
      }
      continue;
    }
    // take is bounded by what the body still lacks, so bytes that follow the frame are never
    // copied.
    const size_t take = std::min(size - used, expected_ - frame_->size());
    frame_->insert(frame_->end(), data + used, data + used + take);
    used += take;
    if (frame_->size() == expected_) status_ = Status::done;
  }
  return used;
}

namespace {

// Big-endian, as FrameReader decodes it: 300 is written as 00 00 01 2C.
void putLength(Bytes& out, size_t length) {
  out.push_back(static_cast<uint8_t>(length >> 24));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must hold the text and its terminating NUL, so a path exactly as long as the field is
  // rejected, and so is an empty one.
  if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

int millisecondsUntil(Clock::time_point deadline) {
  // Rounding up means 0.4 ms left reads as 1 ms, so the caller polls once more instead of giving
  // up early; the 60 s cap keeps the value inside an int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Waits until `fd` is ready for `events`, the deadline passes (false) or `cancel` is raised
// (false).
bool waitFor(int fd, short events, Clock::time_point deadline, const CancelSignal* cancel) {
  for (;;) {
    // The flag is checked before each poll, so a signal raised earlier ends the wait even when its
    // eventfd is missing.
    if (cancel != nullptr && cancel->raised()) return false;
    const int left = millisecondsUntil(deadline);
    if (left == 0) return false;
    // poll ignores an entry whose fd is -1, so with no cancel signal only the socket is watched.
    pollfd fds[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // A poll that timed out loops back, and millisecondsUntil then returns 0 and the wait reports
    // false.
    if (ready == 0) continue;  // the deadline is looked at again above
    // The cancel signal wins when both are ready. poll always reports POLLERR and POLLHUP, so a
    // broken socket counts as ready, and the following recv or send returns its error.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Writes everything by the deadline (the socket may be non-blocking or have a send time-out).
bool sendAll(int fd, const Bytes& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE in this process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN comes from a non-blocking socket or an expired SO_SNDTIMEO; either way the rest is
    // written once poll reports the socket writable, until the deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline, nullptr)) return false;
      continue;
    }
    // A return of 0 counts as failure, which stops the loop from spinning without progress.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one frame until done, an error, the peer's close, the deadline or the cancel signal.
std::optional<FrameReader> readFrame(int fd, FrameReader::Kind kind, Clock::time_point deadline,
                                     const CancelSignal* cancel = nullptr) {
  FrameReader reader(kind);
  uint8_t buffer[4096];
  // One recv may bring more than the frame; feed stops at its end and the rest is dropped, since a
  // connection carries one message.
  while (reader.status() == FrameReader::Status::needMore) {
    if (!waitFor(fd, POLLIN, deadline, cancel)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // 0 means the peer closed before the frame was complete, which counts as no frame.
    if (n <= 0) return std::nullopt;
    reader.feed(buffer, static_cast<size_t>(n));
  }
  // After an error, the caller gets nothing, the same as after a close or time-out.
  if (reader.status() == FrameReader::Status::error) return std::nullopt;
  return reader;
}

// A non-blocking connection to the socket at `path`, made by the deadline; -1 with `why`
// otherwise. A host that is alive but does not accept (its backlog full) is tried again until
// the deadline: connecting never waits on it longer.
int connectTo(const std::filesystem::path& path, std::string& why, Clock::time_point deadline) {
  const std::optional<sockaddr_un> address = socketAddress(path);
  if (!address) {
    why = "socket path too long";
    return -1;
  }
  // Non-blocking, so connect itself never waits; completion is waited for with the deadline.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const auto fail = [&](std::string text) {
    why = std::move(text);
    ::close(fd);
    return -1;
  };
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return fd;
    // EINPROGRESS and EINTR both mean the connection is still being made. Writability marks the
    // end, and SO_ERROR then tells success from failure.
    if (errno == EINPROGRESS || errno == EINTR) {
      if (!waitFor(fd, POLLOUT, deadline, nullptr)) return fail("the host did not accept the connection in time");
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(std::strerror(errno));
      if (error != 0) return fail(std::strerror(error));
      return fd;
    }
    // For a Unix socket, EAGAIN means the listener's backlog is full. Any other error ends the
    // attempt at once.
    if (errno != EAGAIN) return fail(std::strerror(errno));
    const int left = millisecondsUntil(deadline);
    // The retry comes after at most 20 ms, slept through poll with no descriptors.
    if (left == 0) return fail("the host does not accept connections");
    ::poll(nullptr, 0, std::min(left, 20));
  }
}

}  // namespace

Bytes encodeRequestFrame(const Bytes& message) {
  Bytes out;
  // A 3-byte message becomes 00 00 00 03 and then the 3 bytes, 7 bytes in all.
  putLength(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

Bytes encodeReplyFrame(const std::optional<Bytes>& reply) {
  // With no reply the frame is the 5 bytes 00 00 00 00 00.
  Bytes out{static_cast<uint8_t>(reply ? 1 : 0)};
  putLength(out, reply ? reply->size() : 0);
  if (reply) out.insert(out.end(), reply->begin(), reply->end());
  return out;
}

// ---- the host's side ----

ProviderSocketServer::~ProviderSocketServer() { stop(); }

std::optional<std::string> ProviderSocketServer::start(const std::filesystem::path& path, Handler handler) {
  const std::optional<sockaddr_un> address = socketAddress(path);
  if (!address) return "socket path too long";
  struct stat info {};
  // lstat does not follow a symlink, so a link at the path counts as "something other than a
  // socket" and is left in place.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) return "something other than a socket is at " + path.string();
    // A socket that still accepts belongs to a running host and is kept; only a dead one is
    // unlinked.
    if (probeProviderSocket(path)) return "another host answers at " + path.string();
    ::unlink(path.c_str());  // a stale socket of an earlier run
  }
  // The listening socket is blocking; serve calls accept only after poll reports it readable.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::string(std::strerror(errno));
  // chmod after bind restricts the new socket file to its owner. On any failure fd_ goes back to
  // -1, so stop() neither closes nor unlinks anything.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd_, 16) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return why;
  }
  // serve waits on this eventfd, and stop() writes to it to end the loop.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  path_ = path;
  handler_ = std::move(handler);
  // The thread starts last, after path_ and handler_ are set, because serve and answer read them.
  thread_ = std::thread([this] { serve(); });
  return std::nullopt;
}

void ProviderSocketServer::stop() {
  // The thread is woken and joined before fd_ is closed, so the listening socket is never closed
  // while serve still polls it. Each step checks its own state, so a second call, such as the
  // destructor's, does nothing.
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

void ProviderSocketServer::serve() {
  for (;;) {
    // No time-out: only a client or the wake eventfd ends this poll.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake signal is checked before accepting, so stop() ends the loop even while clients
    // wait.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // A failed accept is skipped and the loop waits again.
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Clients are answered one at a time on this thread; a slow handler delays every client after
    // it.
    answer(client);
    ::close(client);
  }
}

void ProviderSocketServer::answer(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // SO_PEERCRED gives the connecting process's user. A peer of any other user than this process's
  // effective one or root is closed without a reply.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
  if (peer.uid != ::geteuid() && peer.uid != 0) return;
  const std::optional<FrameReader> request =
      readFrame(client, FrameReader::Kind::request, Clock::now() + std::chrono::seconds(2));
  if (!request) return;
  // The handler runs on the server thread; a missing reply is sent as kind 0.
  const std::optional<Bytes> reply = handler_(*request->frame());
  // The accepted socket is blocking, so SO_SNDTIMEO bounds each send; sendAll then meets EAGAIN
  // and waits until its own deadline. The outcome is ignored because serve closes the client
  // either way.
  timeval limit{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sendAll(client, encodeReplyFrame(reply), Clock::now() + std::chrono::seconds(2));
}

// ---- the application's side ----

ProviderMessageExchange::ProviderMessageExchange(ProviderMessageExchange&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// Closes a connection that send() opened when awaitReply() was never called.
ProviderMessageExchange::~ProviderMessageExchange() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ProviderMessageExchange::send(const std::filesystem::path& path, const Bytes& message,
                                                         std::chrono::milliseconds connectLimit,
                                                         std::chrono::milliseconds sendLimit) {
  // Checked before connecting, against the same limit that the host's FrameReader enforces.
  if (message.size() > maxMessageBytes) return "message too long";
  std::string why;
  fd_ = connectTo(path, why, Clock::now() + connectLimit);
  if (fd_ < 0) return why;
  // sendLimit counts from after the connection is made, so the whole send can last connectLimit
  // plus sendLimit. On failure fd_ stays open until awaitReply or the destructor.
  if (!sendAll(fd_, encodeRequestFrame(message), Clock::now() + sendLimit)) {
    return std::string("the request could not be written");
  }
  return std::nullopt;
}

std::optional<Bytes> ProviderMessageExchange::awaitReply(std::chrono::milliseconds timeout,
                                                         const CancelSignal* cancel) {
  // With no connection, there is nothing to wait for.
  if (fd_ < 0) return std::nullopt;
  const std::optional<FrameReader> reply = readFrame(fd_, FrameReader::Kind::reply, Clock::now() + timeout, cancel);
  ::close(std::exchange(fd_, -1));
  if (!reply) return std::nullopt;
  // A "no reply" frame yields an empty optional, the same as a failed read.
  return reply->frame();
}

ProviderSendResult sendProviderMessage(const std::filesystem::path& path, const Bytes& message,
                                       std::chrono::milliseconds timeout) {
  ProviderMessageExchange exchange;
  ProviderSendResult result;
  // timeout bounds both the writing and the wait, so a call can last the connect limit plus twice
  // the timeout. The reply is awaited only when sending succeeded.
  result.error = exchange.send(path, message, providerConnectLimit, timeout);
  if (!result.error) result.reply = exchange.awaitReply(timeout);
  return result;
}

// The connection opened here is closed at once; the host accepts it, its readFrame sees the close,
// and it answers nothing.
bool probeProviderSocket(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::string why;
  const int fd = connectTo(path, why, Clock::now() + limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---- cancelling ----

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
}

// The flag is set before the eventfd is written, so a waiter woken by the fd sees raised(). The
// counter is never read back, so the fd stays readable for every later poll.
void CancelSignal::raise() {
  raised_ = true;
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace norvale::app::platform
