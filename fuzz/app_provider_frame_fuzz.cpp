// The provider-message socket carries outside input both ways: any bytes, split anywhere, must
// be read without a crash or an allocation beyond the limit, and a frame read whole must encode
// back to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/provider_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::platform;
  if (size < 2) return 0;
  const FrameReader::Kind kind = (data[0] & 1) != 0 ? FrameReader::Kind::reply : FrameReader::Kind::request;
  const size_t chunk = size_t{data[1]} + 1;  // bytes arrive in pieces of this size
  data += 2;
  size -= 2;
  FrameReader reader(kind);
  size_t consumed = 0;
  while (consumed < size && reader.status() == FrameReader::Status::needMore) {
    const size_t piece = std::min(chunk, size - consumed);
    const size_t used = reader.feed(data + consumed, piece);
    if (used > piece || (used < piece && reader.status() == FrameReader::Status::needMore)) std::abort();
    consumed += used;
  }
  if (reader.status() != FrameReader::Status::done) return 0;
  const std::optional<Bytes>& frame = reader.frame();
  if (frame && frame->size() > maxMessageBytes) std::abort();
  if (kind == FrameReader::Kind::request && !frame) std::abort();
  const Bytes again = kind == FrameReader::Kind::request ? encodeRequestFrame(*frame) : encodeReplyFrame(frame);
  if (again != Bytes(data, data + consumed)) std::abort();
  return 0;
}
