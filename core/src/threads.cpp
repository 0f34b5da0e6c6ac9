/*
 * Cuts a name to the system's byte limit before setting it on the calling thread, so a long name
 * is shortened instead of refused.
 */
#include "threads.h"

#include <pthread.h>

namespace norvale::threads {

std::string visible_name(std::string_view name) { return std::string(name.substr(0, kMaxNameBytes)); }

void name_this_thread(std::string_view name) {
  const std::string visible = visible_name(name);
  pthread_setname_np(pthread_self(), visible.c_str());
}

}  // namespace norvale::threads
