// Question names come from outside: the local-name test, the display form and the learning
// store must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "local.h"
#include "local_authority.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the name; the other lines: search domains.
  size_t nl = input.find('\n');
  std::string_view name = input.substr(0, nl);
  std::vector<std::string> search;
  while (nl != std::string_view::npos) {
    size_t start = nl + 1;
    nl = input.find('\n', start);
    search.emplace_back(input.substr(start, nl == std::string_view::npos ? nl : nl - start));
  }
  (void)norvale::local::is_local_qname(name, search);
  std::string shown = norvale::local::printable_name(name);
  if (shown.size() > 253) __builtin_trap();

  namespace la = norvale::local_authority;
  std::string n = la::normalize(name);
  (void)la::valid_hostname(n);
  (void)la::registrable_suffix(name);
  la::LocalAuthority store;
  (void)store.admit_portal_host(name, 1);
  (void)store.admit(name, la::Proof::Confirmed);
  store.remember_negative(name, 2);
  (void)store.contains(name);
  (void)store.under_suffix(name);
  (void)store.negative_recent(name, 3);
  return 0;
}
