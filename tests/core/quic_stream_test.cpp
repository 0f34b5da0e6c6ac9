// The DoQ response reader over chunkings a server may produce: the length prefix and the
// response cut anywhere, trailing bytes, and a FIN that comes early.
#include "quic_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::quic_stream {
namespace {

// One piece of the stream handed to the reader; fin marks it as the last the stream will deliver.
struct Chunk {
  Bytes bytes;
  bool fin = false;
};

TEST(QuicStreamReader, Chunkings) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    size_t settles_at;                // index of the chunk whose feed gives the outcome
    std::optional<Bytes> response;    // or the failure text below
    std::string failure;
  };
  // The first two bytes give the response length, high byte first ({0, 3} means three bytes), so a
  // case settles once that many bytes follow, with or without FIN.
  const Case cases[] = {
      {"all at once with FIN", {{{0, 3, 7, 8, 9}, true}}, 0, Bytes{7, 8, 9}, ""},
      {"prefix and body cut apart", {{{0}}, {{3, 7}}, {{8}}, {{9}}}, 3, Bytes{7, 8, 9}, ""},
      {"trailing bytes are not read", {{{0, 1, 7, 1, 2, 3}}}, 0, Bytes{7}, ""},
      {"empty response", {{{0, 0}}}, 0, Bytes{}, ""},
      {"empty chunks change nothing", {{{}}, {{0, 1}}, {{}}, {{5}, true}}, 3, Bytes{5}, ""},
      {"FIN after one length byte", {{{0}}, {{}, true}}, 1, std::nullopt, "stream finished after 1 of 2 length bytes"},
      {"FIN before anything", {{{}, true}}, 0, std::nullopt, "stream finished after 0 of 2 length bytes"},
      {"FIN inside the body", {{{0, 10, 1, 2}, true}}, 0, std::nullopt, "stream finished after 2 of 10 response bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseReader reader;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // An empty outcome means the reader still needs bytes; a filled one holds either the
      // response or a failure text.
      auto outcome = reader.feed(c.chunks[i].bytes, c.chunks[i].fin);
      if (i < c.settles_at) {
        EXPECT_FALSE(outcome) << "chunk " << i;
        continue;
      }
      ASSERT_TRUE(outcome);
      if (c.response) {
        ASSERT_TRUE(outcome->ok()) << outcome->error();
        EXPECT_EQ(outcome->value(), *c.response);
      } else {
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error(), c.failure);
      }
      // Chunks after the settling one are never fed, so each case checks only the first outcome.
      break;
    }
  }
}

TEST(QuicStreamReader, ALargestResponseArrivesWhole) {
  ResponseReader reader;
  // 0xFFFF is the largest length two prefix bytes can state.
  Bytes body(0xFFFF, 0x5A);
  EXPECT_FALSE(reader.feed(Bytes{0xFF, 0xFF}, false));
  EXPECT_FALSE(reader.feed(std::span<const uint8_t>(body).first(1000), false));
  // The remaining 64,535 bytes complete the body, so the response arrives without a FIN.
  auto outcome = reader.feed(std::span<const uint8_t>(body).subspan(1000), false);
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(outcome->value(), body);
}

}  // namespace
}  // namespace norvale::quic_stream
