// Reads a TLS ClientHello as a test server or a test sees it: which extensions it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvale::testing {

inline constexpr uint16_t kTlsExtEarlyData = 42;
inline constexpr uint16_t kTlsExtPreSharedKey = 41;

// The extension types of a ClientHello handshake message (type 1, 3-byte length, body) in the
// order sent; nothing when the bytes are not one well-formed ClientHello.
std::optional<std::vector<uint16_t>> client_hello_extensions(std::span<const uint8_t> message);

// Whether the message is a ClientHello that carries the extension.
bool client_hello_offers(std::span<const uint8_t> message, uint16_t extension);

}  // namespace norvale::testing
