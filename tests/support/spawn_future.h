// Runs a coroutine on an executor and hands its result to a thread through a future. Unlike
// asio::use_future it takes results that have no default value (Expected<T>), and an optional
// cancellation slot bound to the task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>
#include <future>
#include <memory>
#include <utility>

namespace norvale::testing {

template <typename T, typename Executor>
std::future<T> spawn_future(const Executor& ex, asio::awaitable<T> task, asio::cancellation_slot slot = {}) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  asio::co_spawn(
      ex,
      [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(task));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      asio::bind_cancellation_slot(slot, asio::detached));
  return future;
}

}  // namespace norvale::testing
