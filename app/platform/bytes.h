// Byte strings and the two text forms the application writes them in.
//   hex      lower-case pairs of digits; reading takes either case and nothing else.
//   secret   SecretBytes and SecretText hold key material: every buffer they release (when they
//            grow, shrink to fit, or go) is wiped first, so no copy stays behind in freed memory.
//   base64   the standard alphabet with "=" padding and no line breaks. Reading is strict, as
//            the platform's decoder without options is: a length that is a multiple of 4,
//            padding only at the end, no white space or other character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::platform {

using Bytes = std::vector<uint8_t>;

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot leave out.
void secure_wipe(void* data, size_t size);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> hex_decode(std::string_view text);
SecretText hex_encode_secret(std::span<const uint8_t> bytes);
std::optional<SecretBytes> hex_decode_secret(std::string_view text);

// Well-formed UTF-8: no overlong forms, surrogates or values beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed part replaced by U+FFFD: what outside bytes become
// before they travel as text to a party that refuses anything but UTF-8.
std::string utf8_lossy(std::string_view text);

std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace norvale::app::platform
