#include "h2_client.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "channel.h"
#include "runtime_asio.h"
#include "tls_stream.h"

namespace norvale::h2 {

// One request stream as both the session's callbacks and the reader see it. Guarded by the
// connection's mutex, except `changed`, which is thread-safe.
struct StreamState final : runtime::StartedExchange {
  // A task-free request's stop (Sender::start).
  void stop() override;

  int32_t id = 0;
  Bytes body;  // the request body, handed to the session as it asks
  size_t body_off = 0;
  RequestSent sent = RequestSent::Nothing;  // how much of the request the session has put out
  int block_status = 0;  // :status of the header block being received
  bool head_done = false;
  int status = 0;
  std::deque<Bytes> chunks;  // received, not yet taken by the reader
  size_t held = 0;           // received bytes whose credit the reader has not released
  bool ended = false;        // the response ended with END_STREAM
  bool closed = false;       // the session no longer knows the stream
  bool detached = false;     // the reader is gone; data is dropped and its credit returned
  bool reset_by_peer = false;
  std::string error;  // why the stream ended early
  runtime::Notifier changed;
  // Sender::start: who hears of the response, until it has heard or the request was stopped.
  bool task_free = false;
  std::shared_ptr<ResponseSink> sink;
  std::weak_ptr<Connection> owner;
};

// One HTTP/2 connection as its Senders, streams and driver share it: the nghttp2 session and
// the streams it knows, under one mutex.
struct Connection {
  ~Connection() { nghttp2_session_del(session); }

  mutable std::mutex mu;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<StreamState>> streams;  // the session's open streams
  size_t senders = 0;
  bool ended = false;  // the driver has finished; nothing touches the session any more
  bool goaway_received = false;
  std::string fault;  // the first cause of the connection's end
  runtime::Notifier wake_writer;  // the driver's writer waits on it
  // Sinks whose stream is over, with the error to tell them once the lock is released.
  std::vector<std::pair<std::shared_ptr<ResponseSink>, std::string>> finished;

  std::shared_ptr<StreamState> find(int32_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void set_fault(std::string text) {
    if (fault.empty()) fault = std::move(text);
  }
};

namespace {

constexpr size_t kReadBuffer = 16 * 1024;
// Records the reader takes in one turn while more are already there, before it hands their
// responses on.
constexpr size_t kRecordsPerTurn = 64;
// Requests in flight until the server's SETTINGS state its own limit.
constexpr uint32_t kStreamsBeforeSettings = 1;
std::atomic<size_t> g_live_drivers{0};
constexpr size_t kWriteBatch = 64 * 1024;

std::string lib_text(int rc) { return nghttp2_strerror(rc); }
std::string code_text(uint32_t code) { return nghttp2_http2_strerror(code); }

Connection& conn_of(void* user_data) { return *static_cast<Connection*>(user_data); }

using Finished = std::vector<std::pair<std::shared_ptr<ResponseSink>, std::string>>;

// The sink of a task-free request hears once. With Connection::mu held.
void finish_sink(Connection& conn, StreamState& s, std::string error) {
  if (s.sink) conn.finished.emplace_back(std::move(s.sink), std::move(error));
}

// The sink gave the stream up: it hears nothing more, later data is dropped with its credit
// returned, and the server is told. With Connection::mu held.
void give_up(Connection& conn, StreamState& s) {
  s.detached = true;
  finish_sink(conn, s, {});
  if (!s.closed) nghttp2_submit_rst_stream(conn.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
}

// Tells the sinks taken from Connection::finished, without the lock.
void tell(Finished finished) {
  for (auto& [sink, error] : finished) sink->closed(std::move(error));
}

// --- session callbacks (they run inside mem_recv or mem_send, with Connection::mu held) ----------

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (auto s = conn_of(user_data).find(frame->hd.stream_id)) s->block_status = 0;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = conn_of(user_data).find(frame->hd.stream_id);
  if (!s) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if (n != ":status") return 0;
  // The session has checked the field already (three digits); parse defensively all the same.
  int status = 0;
  if (valuelen == 3) {
    for (size_t i = 0; i < 3; ++i) {
      if (value[i] < '0' || value[i] > '9') return 0;
      status = status * 10 + (value[i] - '0');
    }
  }
  s->block_status = status;
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Connection& conn = conn_of(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    conn.goaway_received = true;
    if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      conn.set_fault("http2 GOAWAY from server: " + code_text(frame->goaway.error_code));
    }
    return 0;
  }
  auto s = conn.find(frame->hd.stream_id);
  if (!s) return 0;
  bool changed = false;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && s->block_status >= 200) {
    // Informational (1xx) heads are skipped; trailers carry no status.
    s->head_done = true;
    s->status = s->block_status;
    changed = true;
    if (s->sink && !s->sink->head(s->status)) give_up(conn, *s);
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) s->reset_by_peer = true;
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->head_done) {
    s->ended = true;
    changed = true;
    finish_sink(conn, *s, {});
  }
  // A task-free request has nobody waiting.
  if (changed && !s->task_free) s->changed.notify();
  return 0;
}

int on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                       void* user_data) {
  Connection& conn = conn_of(user_data);
  auto s = conn.find(stream_id);
  if (!s || s->detached) {
    // Nobody will read it: its credit goes back at once so other streams keep flowing.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  if (len == 0) return 0;
  if (s->sink) {
    // Taken as it arrives, so its credit goes back at once.
    nghttp2_session_consume(session, stream_id, len);
    if (!s->sink->data(std::span<const uint8_t>(data, len))) give_up(conn, *s);
    return 0;
  }
  s->chunks.emplace_back(data, data + len);
  s->held += len;
  s->changed.notify();
  return 0;
}

void close_stream(Connection& conn, const std::shared_ptr<StreamState>& s, std::string error) {
  s->closed = true;
  if (!s->ended && s->error.empty()) s->error = std::move(error);
  conn.streams.erase(s->id);
  finish_sink(conn, *s, s->error);
  s->changed.notify();
  // Without a sender, the last stream's end lets the driver say goodbye.
  if (conn.senders == 0) conn.wake_writer.notify();
}

int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  Connection& conn = conn_of(user_data);
  auto s = conn.find(stream_id);
  if (!s) return 0;
  std::string error;
  if (error_code == NGHTTP2_REFUSED_STREAM) {
    // Refused by the server, or closed by the session because it lies beyond the last stream
    // of the server's GOAWAY: either way the server did not process it.
    error = std::string(kNotProcessed) +
            (s->reset_by_peer ? "stream refused by server: " : "stream beyond the server's GOAWAY: ") +
            code_text(error_code);
  } else if (s->reset_by_peer) {
    error = "http2 stream reset by server: " + code_text(error_code);
  } else if (error_code != NGHTTP2_NO_ERROR) {
    error = "http2 stream closed: " + code_text(error_code);
  } else {
    error = "http2 stream closed before the response ended";
  }
  close_stream(conn, s, std::move(error));
  return 0;
}

int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error, void* user_data) {
  Connection& conn = conn_of(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto s = conn.find(frame->hd.stream_id)) {
    close_stream(conn, s, std::string(kNotProcessed) + "request not sent: " + lib_text(lib_error));
  }
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Connection& conn = conn_of(user_data);
  // The session ends the connection itself when the server breaks the protocol.
  if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    conn.set_fault("http2 connection error: " + code_text(frame->goaway.error_code));
  }
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
    if (auto s = conn.find(frame->hd.stream_id)) {
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        s->sent = RequestSent::All;
      } else if (frame->hd.type == NGHTTP2_HEADERS) {
        s->sent = RequestSent::Head;
      }
    }
  }
  return 0;
}

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                  nghttp2_data_source* source, void*) {
  auto* s = static_cast<StreamState*>(source->ptr);
  const size_t n = std::min(length, s->body.size() - s->body_off);
  if (n > 0) std::memcpy(buf, s->body.data() + s->body_off, n);
  s->body_off += n;
  if (s->body_off == s->body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) return c;
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(c, on_frame_not_send);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
    return c;
  }();
  return cbs;
}

// Everything the session has queued for the wire, up to a batch. With Connection::mu held.
// A negative result is the session's fatal error.
int pull_output(Connection& conn, Bytes& out) {
  while (out.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(conn.session, &data);
    if (n < 0) return static_cast<int>(n);
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return 0;
}

// Fails every stream still open: the connection has ended. With Connection::mu held.
void end_connection(Connection& conn) {
  conn.ended = true;
  if (conn.fault.empty()) conn.fault = "connection closed";
  auto streams = std::move(conn.streams);
  conn.streams.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    if (!s->ended && s->error.empty()) {
      // A request still waiting for a stream of its own never left this side.
      const bool sent = nghttp2_session_find_stream(conn.session, id) != nullptr;
      s->error = sent ? "http2 connection lost: " + conn.fault
                      : std::string(kNotProcessed) + "connection lost before it was sent: " + conn.fault;
    }
    finish_sink(conn, *s, s->error);
    s->changed.notify();
  }
}

// The two halves of a driver stop when the other half has ended the connection. Being
// cancelled is an ordinary end for them, checked between awaits rather than thrown.
asio::awaitable<bool> stopping() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn, tls::TlsStream& stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    if (co_await stopping()) co_return;
    Expected<size_t> n = co_await stream.read_some(buf);
    if (co_await stopping()) co_return;  // the writer ended it first: not a fault of reading
    Finished finished;
    bool over = false;  // the connection has ended
    // Whatever has arrived is read before the responses are handed on: a burst reaches its
    // requesters together, with one wake of their owner.
    for (size_t records = 1;; ++records) {
      {
        std::lock_guard lock(conn->mu);
        if (!n) {
          conn->set_fault(std::move(n).error());
          over = true;
        } else if (*n == 0) {
          conn->set_fault("connection closed by server");
          over = true;
        } else if (const ssize_t rc = nghttp2_session_mem_recv(conn->session, buf.data(), *n); rc < 0) {
          conn->set_fault("http2 protocol error: " + lib_text(static_cast<int>(rc)));
          over = true;
        } else if (nghttp2_session_want_write(conn->session) != 0 || nghttp2_session_want_read(conn->session) == 0) {
          // Frames read may have queued replies (SETTINGS and PING acks, WINDOW_UPDATE, GOAWAY,
          // resets of streams given up), or ended the session.
          conn->wake_writer.notify();
        }
        std::move(conn->finished.begin(), conn->finished.end(), std::back_inserter(finished));
        conn->finished.clear();
      }
      if (over || records == kRecordsPerTurn) break;
      auto more = stream.try_read(buf);
      if (more && !*more) break;  // nothing further yet
      n = more ? Expected<size_t>(**more) : Expected<size_t>(std::move(more).failure());
    }
    {
      channel::HoldWakes held;
      tell(std::move(finished));
    }
    if (over) co_return;
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn, tls::TlsStream& stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Bytes out;
  bool goaway_sent = false;
  for (;;) {
    if (co_await stopping()) co_return;
    const uint64_t seen = conn->wake_writer.version();
    bool finished = false;
    Finished told;
    out.clear();
    {
      std::lock_guard lock(conn->mu);
      if (conn->senders == 0 && conn->streams.empty() && !goaway_sent) {
        // Nobody can open a stream any more and none is open: say goodbye.
        nghttp2_session_terminate_session(conn->session, NGHTTP2_NO_ERROR);
        goaway_sent = true;
      }
      if (int rc = pull_output(*conn, out); rc < 0) {
        conn->set_fault("http2 protocol error: " + lib_text(rc));
        co_return;
      }
      finished = out.empty() && nghttp2_session_want_read(conn->session) == 0 &&
                 nghttp2_session_want_write(conn->session) == 0;
      // Sending may close streams (a request the session would not send, a reset's end).
      told.swap(conn->finished);
    }
    tell(std::move(told));
    if (!out.empty()) {
      if (auto written = co_await stream.write_all(out); !written) {
        std::lock_guard lock(conn->mu);
        conn->set_fault(std::move(written).error());
        co_return;
      }
      continue;
    }
    if (finished) co_return;
    co_await conn->wake_writer.wait_change(seen);
  }
}

// The connection's driver: reads and writes until either side ends, then fails what is left
// open and closes TLS. Runs on its own strand; owns the stream.
asio::awaitable<void> drive(std::shared_ptr<Connection> conn, std::unique_ptr<tls::TlsStream> stream) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (read_loop(conn, *stream) || write_loop(conn, *stream));
  } catch (const std::exception& e) {
    std::lock_guard lock(conn->mu);
    conn->set_fault(e.what());
  }
  Finished told;
  {
    std::lock_guard lock(conn->mu);
    end_connection(*conn);
    told.swap(conn->finished);
  }
  tell(std::move(told));
  stream->close();
  g_live_drivers.fetch_sub(1);
}

// The executor under a strand, so the driver gets a strand of its own rather than one nested
// in the dial's.
asio::any_io_executor base_of(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

std::string header_problem(const RequestHead& r) {
  auto bad_value = [](std::string_view v) {
    return nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(v.data()), v.size()) == 0;
  };
  for (std::string_view v : {r.method, r.scheme, r.authority, r.path}) {
    if (v.empty() || bad_value(v)) return "http2 request not queued: invalid pseudo-header value";
  }
  for (const auto& [name, value] : r.headers) {
    if (name.empty() ||
        nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()) == 0 ||
        bad_value(value)) {
      return "http2 request not queued: invalid header field";
    }
  }
  return {};
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Queues a request on the session (the session copies the head); the stream's state, or the
// layer's description when it cannot be queued.
Expected<std::shared_ptr<StreamState>> submit(Connection& conn, const RequestHead& head, std::shared_ptr<StreamState> state) {
  if (std::string problem = header_problem(head); !problem.empty()) return fail(std::move(problem));
  constexpr size_t kInline = 8;
  nghttp2_nv inline_fields[kInline];
  std::vector<nghttp2_nv> more;
  const size_t count = 4 + head.headers.size();
  nghttp2_nv* nva = inline_fields;
  if (count > kInline) {
    more.resize(count);
    nva = more.data();
  }
  nva[0] = field(":method", head.method);
  nva[1] = field(":scheme", head.scheme);
  nva[2] = field(":authority", head.authority);
  nva[3] = field(":path", head.path);
  for (size_t i = 0; i < head.headers.size(); ++i) nva[4 + i] = field(head.headers[i].first, head.headers[i].second);
  nghttp2_data_provider body{};
  body.source.ptr = state.get();
  body.read_callback = read_body;
  std::lock_guard lock(conn.mu);
  // The connection ended after the caller found it ready: nothing left this side, so the
  // request may go out again elsewhere.
  if (conn.ended) return fail(std::string(kNotProcessed) + "connection lost before it was sent: " + conn.fault);
  // Without a body the HEADERS frame ends the stream: no empty DATA frame follows.
  const int32_t id =
      nghttp2_submit_request(conn.session, nullptr, nva, count, state->body.empty() ? nullptr : &body, nullptr);
  if (id < 0) return fail("http2 request not queued: " + lib_text(id));
  state->id = id;
  conn.streams.emplace(id, state);
  return state;
}

}  // namespace

// --- ResponseStream ---------------------------------------------------------------------------

ResponseStream::ResponseStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

ResponseStream::~ResponseStream() {
  bool wake = false;
  {
    std::lock_guard lock(conn_->mu);
    state_->detached = true;
    const size_t held = state_->held;
    state_->held = 0;
    state_->chunks.clear();
    if (!conn_->ended) {
      // Credit of data never released goes back to the connection; an open stream is cancelled.
      if (held > 0) nghttp2_session_consume(conn_->session, state_->id, held);
      if (!state_->closed) nghttp2_submit_rst_stream(conn_->session, NGHTTP2_FLAG_NONE, state_->id, NGHTTP2_CANCEL);
      wake = true;
    }
  }
  if (wake) conn_->wake_writer.notify();
}

int32_t ResponseStream::id() const { return state_->id; }

RequestSent ResponseStream::sent() const {
  std::lock_guard lock(conn_->mu);
  return state_->sent;
}

asio::awaitable<Expected<int>> ResponseStream::head() {
  for (;;) {
    const uint64_t seen = state_->changed.version();
    std::optional<Expected<int>> result;
    {
      std::lock_guard lock(conn_->mu);
      if (state_->head_done) {
        result = state_->status;
      } else if (!state_->error.empty()) {
        result = fail(state_->error);
      } else if (state_->closed) {
        result = fail("http2 stream closed before the response head");
      }
    }
    if (result) co_return std::move(*result);
    co_await state_->changed.wait_change(seen);
  }
}

asio::awaitable<Chunk> ResponseStream::next_chunk() {
  for (;;) {
    const uint64_t seen = state_->changed.version();
    std::optional<Chunk> result;
    {
      std::lock_guard lock(conn_->mu);
      if (!state_->chunks.empty()) {
        result = Chunk{Chunk::Kind::Data, std::move(state_->chunks.front()), {}};
        state_->chunks.pop_front();
      } else if (state_->ended) {
        result = Chunk{Chunk::Kind::End, {}, {}};
      } else if (!state_->error.empty()) {
        result = Chunk{Chunk::Kind::Error, {}, state_->error};
      } else if (state_->closed) {
        result = Chunk{Chunk::Kind::Error, {}, "http2 stream closed before the response ended"};
      }
    }
    if (result) co_return std::move(*result);
    co_await state_->changed.wait_change(seen);
  }
}

void ResponseStream::release_capacity(size_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(conn_->mu);
    const size_t n = std::min(bytes, state_->held);
    state_->held -= n;
    if (conn_->ended || n == 0) return;
    nghttp2_session_consume(conn_->session, state_->id, n);
    wake = nghttp2_session_want_write(conn_->session) != 0;
  }
  if (wake) conn_->wake_writer.notify();
}

// --- Sender -----------------------------------------------------------------------------------

Sender::Sender(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
  std::lock_guard lock(conn_->mu);
  ++conn_->senders;
}

Sender::~Sender() {
  {
    std::lock_guard lock(conn_->mu);
    --conn_->senders;
  }
  conn_->wake_writer.notify();
}

bool Sender::ready() const {
  std::lock_guard lock(conn_->mu);
  return !conn_->ended && !conn_->goaway_received && nghttp2_session_check_request_allowed(conn_->session) != 0;
}

size_t Sender::open_streams() const {
  std::lock_guard lock(conn_->mu);
  return conn_->streams.size();
}

bool Sender::connection_ended() const {
  std::lock_guard lock(conn_->mu);
  return conn_->ended;
}

Expected<std::unique_ptr<ResponseStream>> Sender::send(Request request) {
  std::vector<std::pair<std::string_view, std::string_view>> fields(request.headers.begin(), request.headers.end());
  const RequestHead head{request.method, request.scheme, request.authority, request.path, fields};
  auto state = std::make_shared<StreamState>();
  state->body = std::move(request.body);
  auto queued = submit(*conn_, head, std::move(state));
  if (!queued) return std::move(queued).failure();
  conn_->wake_writer.notify();
  return std::make_unique<ResponseStream>(conn_, std::move(queued).value());
}

Expected<std::shared_ptr<runtime::StartedExchange>> Sender::start(const RequestHead& head, std::span<const uint8_t> body,
                                                                  std::shared_ptr<ResponseSink> sink) {
  auto state = std::make_shared<StreamState>();
  state->body.assign(body.begin(), body.end());
  state->task_free = true;
  state->sink = std::move(sink);
  state->owner = conn_;
  auto queued = submit(*conn_, head, std::move(state));
  if (!queued) return std::move(queued).failure();
  conn_->wake_writer.notify();
  return std::shared_ptr<runtime::StartedExchange>(std::move(queued).value());
}

void StreamState::stop() {
  std::shared_ptr<Connection> conn = owner.lock();
  if (!conn) return;
  {
    std::lock_guard lock(conn->mu);
    if (!sink) return;  // it has heard already
    sink.reset();
    detached = true;
    // An ended connection touches the session no more.
    if (conn->ended || closed) return;
    nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  conn->wake_writer.notify();
}

namespace {

// A client session on the shared callbacks. Flow-control credit is returned by hand, chunk by
// chunk, as readers take the body.
Expected<std::shared_ptr<Connection>> open_session() {
  auto conn = std::make_shared<Connection>();
  nghttp2_option* option = nullptr;
  if (callbacks() == nullptr || nghttp2_option_new(&option) != 0) return fail(lib_text(NGHTTP2_ERR_NOMEM));
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_peer_max_concurrent_streams(option, kStreamsBeforeSettings);
  const int rc = nghttp2_session_client_new2(&conn->session, callbacks(), conn.get(), option);
  nghttp2_option_del(option);
  if (rc != 0) return fail("http2 handshake: " + lib_text(rc));
  return conn;
}

}  // namespace

// --- handshake --------------------------------------------------------------------------------

asio::awaitable<Expected<std::shared_ptr<Sender>>> handshake(std::unique_ptr<tls::TlsStream> stream) {
  auto opened = open_session();
  if (!opened) co_return std::move(opened).failure();
  std::shared_ptr<Connection> conn = std::move(opened).value();
  // Server push is never used; every other setting stays at the protocol's default.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  Bytes preface;
  {
    std::lock_guard lock(conn->mu);
    if (int r = nghttp2_submit_settings(conn->session, NGHTTP2_FLAG_NONE, settings, 1); r != 0) {
      co_return fail("http2 handshake: " + lib_text(r));
    }
    if (int r = pull_output(*conn, preface); r < 0) co_return fail("http2 handshake: " + lib_text(r));
  }
  if (auto written = co_await stream->write_all(preface); !written) {
    co_return fail("http2 handshake: " + std::move(written).error());
  }
  auto sender = std::make_shared<Sender>(conn);
  const auto base = base_of(co_await asio::this_coro::executor);
  auto strand = asio::make_strand(base);
  g_live_drivers.fetch_add(1);
  asio::co_spawn(strand, drive(std::move(conn), std::move(stream)), asio::detached);
  co_return sender;
}

size_t live_connections() { return g_live_drivers.load(); }

FedResult feed_server_bytes(std::span<const uint8_t> server_bytes, const ChunkSink& on_chunk) {
  FedResult out;
  auto opened = open_session();
  if (!opened) return out;
  std::shared_ptr<Connection> conn = std::move(opened).value();
  Sender sender(conn);
  Request request{"POST", "https", "dns.example", "/dns-query", {{"content-type", "application/dns-message"}}, Bytes(12)};
  auto sent = sender.send(std::move(request));
  if (!sent) return out;
  std::unique_ptr<ResponseStream> stream = std::move(sent).value();
  StreamState& state = *stream->state_;
  {
    std::lock_guard lock(conn->mu);
    Bytes wire;
    if (pull_output(*conn, wire) == 0) {
      size_t off = 0, piece = 1;
      while (off < server_bytes.size()) {
        // Uneven pieces, as reads deliver them: 1, 2, 4, ... bytes, wrapping after 4 KiB.
        const size_t n = std::min(piece, server_bytes.size() - off);
        piece = piece >= 4096 ? 1 : piece * 2;
        if (nghttp2_session_mem_recv(conn->session, server_bytes.data() + off, n) < 0) break;
        off += n;
        // The reader takes what arrived and gives its credit back, as an exchange does.
        while (!state.chunks.empty()) {
          const size_t size = state.chunks.front().size();
          if (on_chunk) on_chunk(state.chunks.front());
          state.chunks.pop_front();
          out.body_bytes += size;
          state.held -= std::min(size, state.held);
          nghttp2_session_consume(conn->session, state.id, size);
        }
        wire.clear();
        if (pull_output(*conn, wire) < 0) break;
      }
    }
    out.status = state.head_done ? state.status : 0;
    out.ended = state.ended;
    out.error = state.error;
  }
  return out;
}

}  // namespace norvale::h2
