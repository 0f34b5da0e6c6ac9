// The menu demo reads state fixtures a person writes or downloads: reading must be safe and
// bounded, and whatever it accepts must keep the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "demo/menu_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app::demo;
  const auto parsed = parseMenuFixture(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* fixture = std::get_if<MenuFixture>(&parsed)) {
    if (fixture->statusItemFailures < 0 || fixture->statusItemFailures > 10) std::abort();
    if (fixture->log.size() > maxFixtureLogLines) std::abort();
    for (const auto& region : fixture->regions) {
      if (region.id.empty()) std::abort();
    }
  } else if (std::get<std::string>(parsed).empty()) {
    std::abort();  // a refusal always says why
  }
  return 0;
}
