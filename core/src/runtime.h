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

#include "expected.h"
#include "norvale/types.h"

namespace norvale::runtime {

inline constexpr unsigned kWorkerThreads = 2;
inline constexpr std::string_view kThreadName = "norvale-io";

// Builds the runtime if it does not exist yet. A runtime that cannot be built stops the
// process.
void ensure();

// Whether the calling thread is one of the runtime's workers (a blocking wait there could stall
// the tasks it waits for).
bool on_worker_thread();

// Whatever a transport's cancel may stop: a task (AbortHandle) or an exchange started without a
// task of its own.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void abort() = 0;
};

// An exchange started on a shared connection without a task of its own hands its outcome (the
// reply bytes or the error text) to one of these exactly once, from whichever thread ends the
// exchange, possibly before the call that started it has returned.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  virtual void done(Expected<Bytes> outcome) = 0;
};

// Such an exchange while it runs: stop() gives it up (the server is told where the protocol
// can); a sink that has not heard yet may still hear an outcome that was already on its way.
class StartedExchange {
 public:
  virtual ~StartedExchange() = default;
  virtual void stop() = 0;
};

}  // namespace norvale::runtime
