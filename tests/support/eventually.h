// Waiting for a condition that another thread makes true: a guard against hangs, never a
// timing check (the limit is generous; the condition is what the test asserts).
#pragma once

#include <chrono>
#include <functional>

namespace norvale::testing {

// Polls `pred` every millisecond until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace norvale::testing
