// Keyed hashing for maps whose keys come from outside (query names, client-chosen values):
// SipHash with a 128-bit key drawn at random for every hasher object, so that nobody can
// predict bucket collisions. KeyedHash<T> is the Hash of std::unordered_map; a type joins by
// offering hash_append(SipState&, const T&) found by argument-dependent lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norvale::keyed_hash {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A fresh key from the system's random source.
SipKey random_key();

// Streaming SipHash-c-d with 64-bit output. Writes may be split anywhere: the result depends
// only on the concatenated bytes.
template <int C, int D>
class SipState {
 public:
  explicit SipState(const SipKey& key);
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view text) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;      // pending bytes, little-endian
  size_t tail_len_ = 0;    // bytes in tail_
  uint64_t total_ = 0;     // bytes written so far
};

extern template class SipState<1, 3>;
extern template class SipState<2, 4>;

using Sip13 = SipState<1, 3>;

uint64_t siphash13(const SipKey& key, std::span<const uint8_t> bytes);
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> bytes);

// Hash contributions of common key parts. Fixed-width values go in little-endian order.
inline void hash_append(Sip13& h, std::string_view text) { h.write(text); }
inline void hash_append(Sip13& h, const std::string& text) { h.write(std::string_view(text)); }
inline void hash_append(Sip13& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.write(std::span<const uint8_t>(b, 8));
}

// The Hash of std::unordered_map<T, ..., KeyedHash<T>>. Each map gets its own random key when
// its hasher is default-constructed; copies of a hasher keep the key (a copied map must find
// its entries).
template <class T>
class KeyedHash {
 public:
  KeyedHash() : key_(random_key()) {}
  explicit KeyedHash(const SipKey& key) : key_(key) {}
  size_t operator()(const T& value) const {
    Sip13 h(key_);
    hash_append(h, value);
    return static_cast<size_t>(h.finish());
  }
  const SipKey& key() const { return key_; }

 private:
  SipKey key_;
};

}  // namespace norvale::keyed_hash
