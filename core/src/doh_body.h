// The body of one DNS over HTTPS response as an exchange collects it from the HTTP/2 stream:
// data chunks in arrival order, refused as a whole once it reaches kBodyCap bytes (a DNS
// message holds at most 65,535). Pure bookkeeping over outside bytes, apart from the exchange
// so that it can be checked on its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "norvale/types.h"

namespace norvale::doh {

inline constexpr size_t kBodyCap = 65'536;  // a body must stay below this (at most 65,535 bytes)
inline constexpr std::string_view kBodyOverCap = "doh body over cap";

class BodyCollector {
 public:
  // Appends the chunk; false, keeping nothing more, once the body reaches kBodyCap.
  bool add(std::span<const uint8_t> chunk);
  size_t size() const { return body_.size(); }
  // The body collected so far.
  Bytes take() { return std::move(body_); }

 private:
  Bytes body_;
  bool over_ = false;
};

}  // namespace norvale::doh
