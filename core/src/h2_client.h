// An HTTP/2 client connection on nghttp2 over a TLS stream (tls_stream.h), shared by any number
// of concurrent requests: DNS over HTTPS and the control-plane client.
// - `handshake` sends the client preface and our SETTINGS (server push off, everything else at
//   the library's defaults) and starts the connection's driver on the runtime that runs the
//   caller. The driver owns the socket: it reads frames, writes what the session queues, and
//   ends when the server closes the connection, the connection fails, or no Sender and no open
//   stream is left (then it says GOAWAY and closes TLS). Its end is reported to nobody: open
//   streams fail, and Sender::ready turns false.
// - A Sender opens request streams; it is shared (std::shared_ptr) by everyone who sends on the
//   connection. ready() is false once the connection has ended, the server sent GOAWAY, or
//   stream ids ran out.
// - A ResponseStream gives the response head (informational 1xx heads are skipped) and then the
//   body chunk by chunk as it arrives. Flow-control credit is returned only through
//   release_capacity, so a slow reader holds back at most one stream window of data. Dropping a
//   stream before its end resets it (CANCEL) and returns the credit of data it never released.
// - Sender::start is the task-free form of a request: the driver hands the response to a
//   ResponseSink as it reads it, returning each data chunk's credit at once, and the sink
//   hears of the end once the connection's lock is released.
// - Requests beyond the server's SETTINGS_MAX_CONCURRENT_STREAMS wait on the connection until a
//   stream closes; until the server's SETTINGS arrive, one request is sent at a time, since the
//   server's limit is not known yet (a burst over it would be refused).
// Error texts are this layer's own descriptions ("http2 ..."); they are made to be classified,
// not parsed, except that a request the server provably did not process (refused with
// REFUSED_STREAM, beyond the last stream of its GOAWAY, or never sent) fails with a text that
// not_processed() recognises: such a request may be sent again (RFC 9113, section 8.7).
// Thread-safe: requests may be sent and read from any strand.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"
#include "norvale/types.h"
#include "runtime.h"

namespace norvale::tls {
class TlsStream;
}

namespace norvale::h2 {

struct Request {
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, lower-case names
  Bytes body;  // sent after the head and ends the stream; empty: the head ends the stream
};

// A request head as views, for a request whose texts outlive the call; the connection copies
// what it keeps.
struct RequestHead {
  std::string_view method, scheme, authority, path;
  std::span<const std::pair<std::string_view, std::string_view>> headers;  // lower-case names
};

// Receives one response as the connection's driver reads it (Sender::start). head and data run
// with the connection's lock held: bookkeeping only, never a call into the connection. closed
// runs once, without the lock: after the response ended (error empty), after it failed (the
// error, worded as for ResponseStream), or after head or data gave the stream up (error empty).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final response head; false gives the stream up (reset with CANCEL).
  virtual bool head(int status) = 0;
  // A body chunk, never empty, whose flow-control credit is already returned; false gives the
  // stream up.
  virtual bool data(std::span<const uint8_t> chunk) = 0;
  virtual void closed(std::string error) = 0;
};

// One piece of the response body: data, or the end, or the error that cut the body short.
struct Chunk {
  enum class Kind : uint8_t { Data, End, Error };
  Kind kind = Kind::End;
  Bytes data;         // Data only
  std::string error;  // Error only
};

struct Connection;
struct StreamState;

// How much of a request the connection has put out: nothing yet, the head without the end of
// the stream (the body is still to go), or all of it.
enum class RequestSent : uint8_t { Nothing, Head, All };

// The start of the error text of a request the server did not process.
inline constexpr std::string_view kNotProcessed = "http2 request not processed: ";
// Whether an error text says that the request was not processed and may be sent again.
inline bool not_processed(std::string_view error) { return error.starts_with(kNotProcessed); }

// What a client session made of server bytes; for fuzzing the session's callbacks.
struct FedResult {
  int status = 0;          // the final response head's status, 0 when none came
  size_t body_bytes = 0;   // body bytes the stream received
  bool ended = false;      // the response ended normally
  std::string error;       // why the stream ended early, if it did
};
// Gets each body chunk the stream received, in order.
using ChunkSink = std::function<void(std::span<const uint8_t>)>;
// A fresh session sends one request (stream 1), then takes `server_bytes` as the server's side
// of the connection, in pieces as reads would deliver them, and reads the stream as an exchange
// would (returning credit for every chunk, each handed to on_chunk first). No I/O, no runtime.
FedResult feed_server_bytes(std::span<const uint8_t> server_bytes, const ChunkSink& on_chunk = {});

class ResponseStream {
 public:
  ResponseStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Waits for the final response head: its status, or the error that ended the stream first.
  // Cancelling the caller ends the wait.
  asio::awaitable<Expected<int>> head();
  // Waits for the next body chunk (call after head()). Data chunks come in arrival order and are
  // never empty; End or Error comes once, after the last Data chunk.
  asio::awaitable<Chunk> next_chunk();
  // Gives `bytes` of received body back to the stream's and the connection's flow control.
  void release_capacity(size_t bytes);
  int32_t id() const;
  // How much of the request went out: after a failure, whether it failed while sending.
  RequestSent sent() const;

 private:
  friend FedResult feed_server_bytes(std::span<const uint8_t>, const ChunkSink&);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Connection> conn);
  ~Sender();  // the driver may end once no Sender and no open stream is left
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Whether a new request stream can be opened now.
  bool ready() const;
  // Queues the request (head, then the body with end of stream); the layer's description when
  // it cannot be queued.
  Expected<std::unique_ptr<ResponseStream>> send(Request request);
  // Queues the request and hands its response to `sink`; stop() on the result resets the stream
  // and silences the sink. The sink never hears when the request cannot be queued.
  Expected<std::shared_ptr<runtime::StartedExchange>> start(const RequestHead& head, std::span<const uint8_t> body,
                                                            std::shared_ptr<ResponseSink> sink);

  // Counters for tests and diagnostics.
  size_t open_streams() const;
  bool connection_ended() const;

 private:
  std::shared_ptr<Connection> conn_;
};

// The client handshake on an established TLS stream; on success the driver is running.
asio::awaitable<Expected<std::shared_ptr<Sender>>> handshake(std::unique_ptr<tls::TlsStream> stream);


// Connections whose driver has not finished yet, in the whole process. A driver ends on its own
// once nothing can use its connection; tests check that none is left running.
size_t live_connections();

}  // namespace norvale::h2
