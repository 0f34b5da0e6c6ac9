/*
 * Turns a host name into the numeric texts of its addresses, in two ways. SystemHostResolver posts
 * a blocking lookup to its own serial worker and calls the callback there with the list.
 * AbandonableLookups starts each lookup on a detached thread and blocks the caller on a condition
 * variable until the answer lands or abandon() sets a shared flag. Its State is held through a
 * shared_ptr, so a detached thread keeps the lookup, mutex and condition variable alive after the
 * object is gone.
 */
#include "platform/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/tcp_client.h"

namespace norvale::app::platform {

void SystemHostResolver::resolve(std::string host, Done done) {
  // The host is moved into the task, and `done` runs on the worker thread once lookup() returns.
  worker_.post([host = std::move(host), done = std::move(done)] { done(lookup(host)); });
}

std::vector<std::string> SystemHostResolver::lookup(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* found = nullptr;
  // An empty host, or any getaddrinfo failure, gives an empty list.
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[1025] = {};
    // An address that getnameinfo cannot print becomes "", so the list keeps one entry per address
    // in the resolver's order.
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) text[0] = '\0';
    out.emplace_back(text);
  }
  return out;
}

struct AbandonableLookups::State {
  Lookup lookup;
  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;
};

AbandonableLookups::AbandonableLookups(Lookup lookup) : state_(std::make_shared<State>()) {
  // An empty Lookup falls back to resolveHostAddresses.
  state_->lookup = lookup ? std::move(lookup) : Lookup(resolveHostAddresses);
}

std::optional<std::vector<std::string>> AbandonableLookups::resolve(const std::string& host) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->abandoned) return std::nullopt;
  }
  // The answer's slot is shared with the lookup's thread, which may outlive this call and this
  // object alike.
  auto answer = std::make_shared<std::optional<std::vector<std::string>>>();
  std::thread([state = state_, answer, host] {
    std::vector<std::string> found = state->lookup(host);
    std::lock_guard lock(state->mu);
    *answer = std::move(found);
    state->cv.notify_all();  // under the lock: a waiter cannot miss it
  }).detach();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return answer->has_value() || state_->abandoned; });
  // The flag is checked before the answer, so abandon() wins even when both happened before this
  // thread woke.
  if (state_->abandoned) return std::nullopt;
  return std::move(*answer);
}

void AbandonableLookups::abandon() {
  {
    std::lock_guard lock(state_->mu);
    state_->abandoned = true;
  }
  state_->cv.notify_all();
}

}  // namespace norvale::app::platform
