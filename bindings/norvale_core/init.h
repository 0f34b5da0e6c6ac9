// The binding's one-time check, run on the first call into the core: the core's contract
// version and the 33 checksums of its functions must equal the ones this module was built
// with, in the fixed order of the shared table; then the callback table is registered. The
// outcome is fixed for the life of the process: on a mismatch every call into the core stops
// the process, and nothing but the contract and checksum queries ever reached the core.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "norvale/binding_contract.h"

namespace norvale::bindings {

struct BindingContract {
  uint32_t contractVersion;
  std::array<uint16_t, binding_contract::kCheckedFunctions.size()> checksums;
};

// What this module was built with (the shared table).
BindingContract generatedBindingContract();

// Replaces what the check compares the core against, so that tests can reach the mismatch
// paths; only before the first call into the core.
void setExpectedBindingContract(const BindingContract& contract);

enum class BindingInitState : uint8_t { ok = 0, contractVersionMismatch = 1, apiChecksumMismatch = 2 };

// Runs the check once per process (callers arriving meanwhile wait) and stops the process on a
// mismatch.
void ensureCoreBindingInitialized();

// The check itself without the once-guard or the registration, for tests; `function` names the
// first function whose checksum differs.
struct BindingCheck {
  BindingInitState state;
  std::string_view function;
};
BindingCheck checkBindingContract(const BindingContract& expected);

}  // namespace norvale::bindings
