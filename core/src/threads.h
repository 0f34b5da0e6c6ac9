// Naming the core's threads. Linux keeps at most 15 bytes of a thread name, so longer names
// are cut to their first 15 bytes ("norvale-plainfwd" runs as "norvale-plainfw").
#pragma once

#include <string>
#include <string_view>

namespace norvale::threads {

inline constexpr size_t kMaxNameBytes = 15;

// The name the system will show for `name`.
std::string visible_name(std::string_view name);
// Names the calling thread; a failure leaves the inherited name.
void name_this_thread(std::string_view name);

}  // namespace norvale::threads
