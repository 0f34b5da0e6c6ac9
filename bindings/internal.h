// Pieces of the binding module that its own files share and nothing else uses.
#pragma once

#include <cstdint>
#include <functional>

namespace norvale::bindings::internal {

// Hands the callback table to the core (once, from the initialisation check).
void registerShellDelegateCallbackTable();

// Runs `work` on the binding's background thread, in order of submission. Resumed resolves
// continue there, never on the core thread that delivered their answer.
void runInBackground(std::function<void()> work);

}  // namespace norvale::bindings::internal
