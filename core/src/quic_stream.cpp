/*
 * Gathers the prefix bytes first, then at most the announced body, so one call can finish both
 * from a single chunk.
 */
#include "quic_stream.h"

#include <algorithm>
#include <string>

namespace norvale::quic_stream {

std::optional<Expected<Bytes>> ResponseReader::feed(std::span<const uint8_t> chunk, bool fin) {
  size_t pos = 0;
  if (in_.size() < 2) {
    const size_t take = std::min(chunk.size(), 2 - in_.size());
    in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
    pos = take;
    // Reserves the whole response once the prefix is in: prefix 0x01 0x00 gives 2 + 256 = 258
    // bytes.
    if (in_.size() == 2) in_.reserve(2 + (static_cast<size_t>(in_[0]) << 8 | in_[1]));
  }
  if (in_.size() >= 2) {
    const size_t want = 2 + (static_cast<size_t>(in_[0]) << 8 | in_[1]);
    const size_t take = std::min(chunk.size() - pos, want - in_.size());
    in_.insert(in_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(pos),
               chunk.begin() + static_cast<std::ptrdiff_t>(pos + take));
    // A zero length completes as soon as the prefix is whole, with an empty response, even without
    // FIN.
    if (in_.size() == want) {
      Bytes response(in_.begin() + 2, in_.end());
      in_.clear();
      in_.shrink_to_fit();
      return Expected<Bytes>(std::move(response));
    }
  }
  // Bytes left over in the chunk after the response are never looked at.
  if (!fin) return std::nullopt;
  if (in_.size() < 2) return fail("stream finished after " + std::to_string(in_.size()) + " of 2 length bytes");
  const size_t want = static_cast<size_t>(in_[0]) << 8 | in_[1];
  return fail("stream finished after " + std::to_string(in_.size() - 2) + " of " + std::to_string(want) +
              " response bytes");
}

}  // namespace norvale::quic_stream
