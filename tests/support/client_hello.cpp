/*
 * Checks that the bytes form exactly one ClientHello handshake message and returns the extension
 * types in the order sent. client_hello_offers then searches that list. Any length that runs past
 * its enclosing field, or that leaves bytes over, rejects the whole message.
 */
#include "support/client_hello.h"

#include <algorithm>

namespace norvale::testing {

std::optional<std::vector<uint16_t>> client_hello_extensions(std::span<const uint8_t> m) {
  if (m.size() < 4 || m[0] != 1) return std::nullopt;
  // 24-bit big-endian body length; for example, bytes 00 01 00 give 256, so the message must be
  // 260 bytes long.
  const size_t body_len = (size_t{m[1]} << 16) | (size_t{m[2]} << 8) | m[3];
  if (m.size() != 4 + body_len) return std::nullopt;
  size_t at = 4 + 2 + 32;  // legacy_version, random
  // Skips a vector with a length prefix of `n` bytes.
  auto skip = [&](size_t n) {
    if (at + n > m.size()) return false;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | m[at + i];
    at += n + len;
    // at may run past the end; that case is caught here rather than before the addition.
    return at <= m.size();
  };
  if (!skip(1) || !skip(2) || !skip(1)) return std::nullopt;  // session id, suites, compression
  if (at + 2 > m.size()) return std::nullopt;
  // The extensions block must end exactly at the message end, so trailing bytes make the message
  // invalid.
  const size_t end = at + 2 + ((size_t{m[at]} << 8) | m[at + 1]);
  if (end != m.size()) return std::nullopt;
  at += 2;
  std::vector<uint16_t> types;
  while (at < end) {
    if (at + 4 > end) return std::nullopt;
    types.push_back(static_cast<uint16_t>((m[at] << 8) | m[at + 1]));
    // Each entry is a 2-byte type, a 2-byte length and its data; an entry that runs past end fails
    // the check after the loop.
    at += 4 + ((size_t{m[at + 2]} << 8) | m[at + 3]);
  }
  if (at != end) return std::nullopt;
  return types;
}

bool client_hello_offers(std::span<const uint8_t> message, uint16_t extension) {
  const auto types = client_hello_extensions(message);
  return types && std::find(types->begin(), types->end(), extension) != types->end();
}

}  // namespace norvale::testing
