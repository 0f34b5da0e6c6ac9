/*
 * Appends chunks until the running total would reach kBodyCap, then clears the body and refuses
 * every later chunk.
 */
#include "doh_body.h"

namespace norvale::doh {

bool BodyCollector::add(std::span<const uint8_t> chunk) {
  if (over_ || body_.size() + chunk.size() >= kBodyCap) {
    over_ = true;
    body_.clear();
    return false;
  }
  body_.insert(body_.end(), chunk.begin(), chunk.end());
  return true;
}

}  // namespace norvale::doh
