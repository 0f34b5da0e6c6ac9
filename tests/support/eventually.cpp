/*
 * Polls a predicate in a one-millisecond sleep loop until it holds or a steady-clock deadline
 * passes.
 */
#include "support/eventually.h"

#include <thread>

namespace norvale::testing {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The predicate runs at least once, even with a zero limit.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace norvale::testing
