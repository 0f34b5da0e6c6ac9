// The response side of a DNS over QUIC stream is outside input: any bytes, cut into chunks of
// any size, with the FIN on any of them. Input: records of a control byte (low 7 bits: the
// chunk's length, top bit: FIN) and the chunk's bytes; the end of the input ends the stream.
// The reader must settle exactly when the stream settles it, and give back exactly the
// announced response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "norvale/types.h"
#include "quic_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  quic_stream::ResponseReader reader;
  Bytes stream;  // everything fed, in order
  size_t pos = 0;
  for (;;) {
    const bool input_left = pos < size;
    const uint8_t ctl = input_left ? data[pos++] : 0x80;  // the input's end is the stream's FIN
    const size_t len = std::min<size_t>(ctl & 0x7F, size - pos);
    const bool fin = (ctl & 0x80) != 0;
    const std::span<const uint8_t> chunk(data + pos, len);
    pos += len;
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    auto outcome = reader.feed(chunk, fin);
    const bool complete_now = stream.size() >= 2 && stream.size() >= 2 + (size_t{stream[0]} << 8 | stream[1]);
    if (!outcome) {
      // Nothing settled: the response is still short, and the stream has not ended.
      if (fin || complete_now) __builtin_trap();
      continue;
    }
    if (outcome->ok()) {
      const size_t want = size_t{stream[0]} << 8 | stream[1];
      if (outcome->value().size() != want) __builtin_trap();
      if (!std::equal(outcome->value().begin(), outcome->value().end(), stream.begin() + 2)) __builtin_trap();
    } else if (!fin || complete_now) {
      __builtin_trap();  // a failure only when the stream ended short
    }
    return 0;
  }
}
