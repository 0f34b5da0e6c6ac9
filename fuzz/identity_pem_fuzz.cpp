// The certificate of an enrollment reply is PEM text from the server: any text must give DER
// or none, never more bytes than the text could hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/der.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::identity::der;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto der = pem_to_der(text)) {
    if (der->size() > size / 4 * 3) __builtin_trap();
    (void)parse_cert(*der);
  }
  return 0;
}
