/*
 * Gives each transport kind and error class its printed name, sorts an error's display text into a
 * TransportErrorClass by fixed keyword tests, and implements DisconnectedTransport, which queues
 * sent ids and turns them all into Timeout failures at the next poll.
 */
#include "transport.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "fatal.h"

namespace norvale {

std::string_view kind_short_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Doq: return "doq";
    case TransportKind::Doh: return "doh";
    case TransportKind::Udp: return "udp";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to the enum.
  fatal("unknown transport kind");
}

std::string_view kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Doq: return "Doq";
    case TransportKind::Doh: return "Doh";
    case TransportKind::Udp: return "Udp";
  }
  fatal("unknown transport kind");
}

std::string_view error_class_name(TransportErrorClass cls) {
  switch (cls) {
    case TransportErrorClass::Timeout: return "Timeout";
    case TransportErrorClass::Other: return "Other";
    case TransportErrorClass::Cert: return "Cert";
    case TransportErrorClass::SignFail: return "SignFail";
    case TransportErrorClass::Unreachable: return "Unreachable";
  }
  fatal("unknown transport error class");
}

namespace {

bool is_marker_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The marker counts only as a whole piece: glued to other letters or digits it is some other word.
bool has_marker_piece(std::string_view text) {
  // Each maximal run of ASCII letters, digits and hyphens is compared whole against the marker, so
  // in "a,b-c" the pieces are "a" and "b-c".
  size_t i = 0;
  while (i < text.size()) {
    if (!is_marker_char(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_marker_char(text[i])) ++i;
    if (text.substr(start, i - start) == kSignFailMarker) return true;
  }
  return false;
}

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

}  // namespace

TransportErrorClass classify_transport_error(std::string_view text, bool sign_failed) {
  // This test runs on the unlowered text, so the marker must match with its exact case.
  if (sign_failed && has_marker_piece(text)) return TransportErrorClass::SignFail;

  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Order matters: a certificate failure often also mentions a time-out, and "not connected to
  // the internet" contains "connect".
  if (contains_any(lowered, {"certificate", "invalidcert", "unknownissuer"})) return TransportErrorClass::Cert;
  if (contains_any(lowered, {"network is unreachable", "no route to host", "network is down", "host is unreachable",
                             "not connected to the internet"})) {
    return TransportErrorClass::Unreachable;
  }
  // "connect" also matches "connection refused" or "could not connect", so those texts become
  // Timeout.
  if (contains_any(lowered, {"timed out", "timeout", "connect"})) return TransportErrorClass::Timeout;
  return TransportErrorClass::Other;
}

// The query bytes are dropped; an id sent twice is stored twice and yields two Failed events.
void DisconnectedTransport::send(uint64_t id, Bytes, uint64_t) { pending_.push_back(id); }

// Removes every stored copy of the id, so a cancelled id produces no event.
void DisconnectedTransport::cancel(uint64_t id, uint64_t) { std::erase(pending_, id); }

std::vector<TransportEvent> DisconnectedTransport::poll(uint64_t) {
  std::vector<TransportEvent> events;
  events.reserve(pending_.size());
  // Events come out in send order, and clearing afterwards means each id fails exactly once.
  for (uint64_t id : pending_) events.push_back(TransportEvent::failed(id, TransportErrorClass::Timeout));
  pending_.clear();
  return events;
}

}  // namespace norvale
