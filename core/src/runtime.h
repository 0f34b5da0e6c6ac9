// The core's one asynchronous I/O runtime: an Asio io_context run by exactly 2 worker threads
// named "norvale-io", built on first use under a process-wide lock and never shut down (it
// outlives every transport and task). At a normal exit (return from main, exit()) its workers
// stop between two handlers before static objects and libraries are torn down, so no task runs
// into destroyed state; tasks still pending then are abandoned, never resumed or destroyed.
// Both encrypted transports and the identity control plane run their tasks on it. This header
// keeps Asio out; runtime_asio.h gives the executor and the task helpers to the few files that
// need them.
#pragma once

#include <string_view>

namespace norvale::runtime {

inline constexpr unsigned kWorkerThreads = 2;
inline constexpr std::string_view kThreadName = "norvale-io";

// Builds the runtime if it does not exist yet. A runtime that cannot be built stops the
// process.
void ensure();

// Whether the calling thread is one of the runtime's workers (a blocking wait there could stall
// the tasks it waits for).
bool on_worker_thread();

}  // namespace norvale::runtime
