// The response side of one DNS over QUIC stream: a 2-byte big-endian length, then exactly that
// many bytes. Stream data arrives in chunks of any size, the stream's FIN with any of them;
// bytes after the announced response are not read. Pure bookkeeping over outside bytes, kept
// apart from the connection so that it can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "expected.h"
#include "norvale/types.h"

namespace norvale::quic_stream {

class ResponseReader {
 public:
  // Takes one chunk (fin: the stream ended with it). The outcome once it is known: the response
  // without its length prefix, or why the stream ended short of it. Feed nothing after an
  // outcome. Never holds more than the prefix and the announced length.
  std::optional<Expected<Bytes>> feed(std::span<const uint8_t> chunk, bool fin);

 private:
  Bytes in_;  // the length prefix and what has come of the response
};

}  // namespace norvale::quic_stream
