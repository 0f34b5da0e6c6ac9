// The one interface through which the engine reaches an upstream resolver.
// No operation blocks and none returns a DNS result: `send` starts work elsewhere and every
// outcome (answer, failure, finished dial, closed connection) is queued as a TransportEvent that
// the engine collects with `poll`. A transport never calls into the engine, and never reports an
// error from `send`: failures arrive as Failed events carrying a TransportErrorClass.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "norvale/types.h"
#include "sign_fail.h"

namespace norvale {

enum class TransportKind : uint8_t { Doq = 0, Doh = 1, Udp = 2 };

inline constexpr std::array<TransportKind, 3> kAllTransportKinds = {TransportKind::Doq, TransportKind::Doh,
                                                                   TransportKind::Udp};

// "doq", "doh", "udp": the word appended to per-transport counter, event and persisted key names.
std::string_view kind_short_name(TransportKind kind);
// "Doq", "Doh", "Udp": the name diagnostic text prints.
std::string_view kind_name(TransportKind kind);

enum class TransportErrorClass : uint8_t {
  Timeout = 0,      // timed out, could not connect, or could not be attempted
  Other = 1,        // anything else
  Cert = 2,         // the server's certificate chain was refused
  SignFail = 3,     // the host keystore failed to sign our handshake
  Unreachable = 4,  // the network path is down or has no route
};

std::string_view error_class_name(TransportErrorClass cls);

// One item handed over by `Transport::poll`. Plain values; the consumer owns the bytes.
struct TransportEvent {
  // The upstream response, unchanged (it still carries the DNS id the transport sent).
  struct Answer {
    Bytes bytes;
    uint64_t id = 0;
    bool operator==(const Answer&) const = default;
  };
  struct Failed {
    uint64_t id = 0;
    TransportErrorClass error_class = TransportErrorClass::Timeout;
    bool operator==(const Failed&) const = default;
  };
  // An encrypted transport finished a dial.
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  // An encrypted transport closed its cached connection; `requested` when reopen or
  // rebuild_socket asked for it.
  struct Closed {
    bool requested = true;
    bool operator==(const Closed&) const = default;
  };

  std::variant<Answer, Failed, Connected, Closed> value;

  static TransportEvent answer(uint64_t id, Bytes bytes) { return {Answer{std::move(bytes), id}}; }
  static TransportEvent failed(uint64_t id, TransportErrorClass cls) { return {Failed{id, cls}}; }
  static TransportEvent connected() { return {Connected{}}; }
  static TransportEvent closed(bool requested) { return {Closed{requested}}; }

  const Answer* as_answer() const { return std::get_if<Answer>(&value); }
  const Failed* as_failed() const { return std::get_if<Failed>(&value); }
  const Connected* as_connected() const { return std::get_if<Connected>(&value); }
  const Closed* as_closed() const { return std::get_if<Closed>(&value); }

  bool operator==(const TransportEvent&) const = default;
};

// Derives a failure class from an error's display text. `sign_failed` is the current value of
// the transport's SignFailBeacon flag (sign_fail.h); only while it is set can kSignFailMarker
// make the class SignFail.
TransportErrorClass classify_transport_error(std::string_view text, bool sign_failed);

// The operations in their fixed slot order. `now_ms` is the engine's boot-clock time; ids are
// the engine's opaque keys. Every operation returns at once; callers hold the core's mutex.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportKind kind() const = 0;
  // Starts one exchange; its Answer or Failed (or, for a plain UDP time-out, nothing) comes
  // later through poll under the same id.
  virtual void send(uint64_t id, Bytes query, uint64_t now_ms) = 0;
  // Gives up an exchange still running; unknown ids are ignored; produces no event. An event
  // queued before the cancel is still returned by the next poll.
  virtual void cancel(uint64_t id, uint64_t now_ms) = 0;
  // Every event queued so far, oldest first; never waits.
  virtual std::vector<TransportEvent> poll(uint64_t now_ms) = 0;
  // Drops the current upstream connection so that the next send dials afresh.
  virtual void reopen(uint64_t now_ms) = 0;
  // Like reopen, and also recreates the transport's sockets.
  virtual void rebuild_socket(uint64_t now_ms) = 0;
  // Prepares a connection ahead of the next send where the kind has connections.
  virtual void prewarm(uint64_t now_ms) = 0;
  // Connection attempts made since creation.
  virtual uint64_t dial_count() const = 0;
  // Takes a new client certificate (DER) for future connections; existing ones stay.
  virtual void update_identity(const Bytes& leaf, uint64_t now_ms) = 0;
};

// Fails every query it is given with Timeout at the next poll. It has no connection, so the
// connection operations do nothing; it reports itself as the plain UDP kind.
class DisconnectedTransport final : public Transport {
 public:
  TransportKind kind() const override { return TransportKind::Udp; }
  void send(uint64_t id, Bytes query, uint64_t now_ms) override;
  void cancel(uint64_t id, uint64_t now_ms) override;
  std::vector<TransportEvent> poll(uint64_t now_ms) override;
  void reopen(uint64_t) override {}
  void rebuild_socket(uint64_t) override {}
  void prewarm(uint64_t) override {}
  uint64_t dial_count() const override { return 0; }
  void update_identity(const Bytes&, uint64_t) override {}

 private:
  std::vector<uint64_t> pending_;
};

}  // namespace norvale
