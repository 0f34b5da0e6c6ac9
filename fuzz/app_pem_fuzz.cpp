// The application's PEM reader takes the enrollment reply's certificate text and the bundle's
// resource files. Any text must be read safely, and every block it returns must come back the
// same from a PEM text written around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identity/pem.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const platform::Bytes& der : identity::pemToDer(text)) {
    const std::string again = "-----BEGIN CERTIFICATE-----\n" + platform::base64_encode(der) + "\n-----END CERTIFICATE-----\n";
    const auto back = identity::pemToDer(again);
    if (back.size() != 1 || back[0] != der) std::abort();
  }
  return 0;
}
