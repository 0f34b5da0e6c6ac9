// Inside the C interface (norvale/norvale.h): what its operations share and what tests reach.
// Every extern "C" operation runs its work inside a boundary that catches everything, so no
// exception reaches the host: integer operations then answer -1, creation NULL, the others
// nothing. A resolve is waited for on its own "norvale-resolve" thread, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "clock.h"
#include "norvale/types.h"

namespace norvale::ffi_c {

inline constexpr uint64_t kResolveBudgetMs = 2'500;
inline constexpr uint64_t kResolvePollMs = 50;
inline constexpr char kResolveThreadName[] = "norvale-resolve";

// Looks for a resolve's answer, waiting at most `ms` (0: only looks); the answer ends the wait
// at once.
using AnswerWait = std::function<std::optional<Bytes>(uint64_t ms)>;

// A resolve worker's wait: looks for the answer, gives up once `clock` reaches the deadline,
// and between looks waits at most 50 ms. Nothing when the deadline passed without an answer.
std::optional<Bytes> await_answer(const AnswerWait& wait, const clock::BootClock& clock, uint64_t deadline_ms);

}  // namespace norvale::ffi_c
