/*
 * Computes SipHash over byte streams. The key is mixed into four state words, and write feeds
 * 64-bit little-endian words through compress while holding up to seven leftover bytes. finish
 * pads the tail with the length and runs the final rounds on a copy. random_key draws keys from
 * the GnuTLS random generator.
 */
#include "keyed_hash.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "fatal.h"

namespace norvale::keyed_hash {

namespace {

// Callers pass only 13, 16, 17, 21 and 32, so neither shift is by 0 or 64.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Reading from the highest address down puts p[0] in the low byte, so the value is the same on
  // any host byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipKey random_key() {
  uint8_t raw[16];
  // Nonce quality is enough: the key only has to be unpredictable to whoever picks the names.
  if (gnutls_rnd(GNUTLS_RND_NONCE, raw, sizeof raw) != 0) fatal("random source unavailable");
  return SipKey{load_le64(raw), load_le64(raw + 8)};
}

template <int C, int D>
SipState<C, D>::SipState(const SipKey& key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void SipState<C, D>::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void SipState<C, D>::write(std::span<const uint8_t> bytes) {
  total_ += bytes.size();
  size_t i = 0;
  // Top up a partial word first, then take whole words straight from the input.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<uint64_t>(bytes[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
  for (; i < bytes.size(); ++i) tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * tail_len_++);
}

template <int C, int D>
uint64_t SipState<C, D>::finish() const {
  // Works on a copy, so finish may be called again and writing may go on afterwards.
  SipState s = *this;
  // Only the low 8 bits of the length survive in the top byte; the tail never holds more than 7
  // bytes, so the two never overlap.
  uint64_t last = (s.total_ << 56) | s.tail_;
  s.compress(last);
  s.v2_ ^= 0xff;
  for (int i = 0; i < D; ++i) sip_round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

template class SipState<1, 3>;
template class SipState<2, 4>;

uint64_t siphash13(const SipKey& key, std::span<const uint8_t> bytes) {
  SipState<1, 3> s(key);
  s.write(bytes);
  return s.finish();
}

uint64_t siphash24(const SipKey& key, std::span<const uint8_t> bytes) {
  SipState<2, 4> s(key);
  s.write(bytes);
  return s.finish();
}

}  // namespace norvale::keyed_hash
