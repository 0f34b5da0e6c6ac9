// The policy commands take a kind and a request from any caller of the C interface or the
// binding. Whatever the bytes (input: the kind, a line break, the request), the answer must be
// one non-empty JSON object in valid UTF-8, written compactly with its keys in byte order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view kind = input.substr(0, split);
  const std::string_view request = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::string answer = norvale::policy::core_policy(kind, request);
  if (!norvale::utf8::valid(answer)) __builtin_trap();
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) __builtin_trap();
  // Writing the parsed answer again gives the same text only when it was compact and sorted.
  if (parsed.dump() != answer) __builtin_trap();
  return 0;
}
