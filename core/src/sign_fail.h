// How a keystore that fails to sign our TLS handshake is noticed. The delegated signer of the
// TLS layer writes the beacon and fails the handshake with the marker in its error text; the
// transport's query tasks read the beacon and classify the failure (transport.h). Both sides
// know this header and nothing of each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace norvale {

// Shared by one encrypted transport's signer (writer) and its query tasks (readers).
struct SignFailBeacon {
  std::atomic<uint64_t> count{0};   // keystore signing failures so far; only grows
  std::atomic<bool> failed{false};  // the most recent signing attempt failed
};

// The error text with which the delegated signer fails a handshake. The TLS or QUIC layer wraps
// its own text around it; the classifier finds it again as a separate piece.
inline constexpr std::string_view kSignFailMarker = "norvale-keystore-sign-fail-4c1d9e77";

}  // namespace norvale
