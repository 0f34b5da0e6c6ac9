// The enrollment client's reading of the control plane's reply. Input: one byte choosing the
// status (even: 200, odd: 409), then the body. A 2xx body is an issued certificate or a failed
// call whose text is the bounded, valid-UTF-8 "2xx body unparseable: " description; any other
// status keeps its status and a code that is valid UTF-8. Nothing throws.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "identity/client.h"
#include "utf8.h"

namespace client = norvale::identity::client;
namespace cp = norvale::identity::control_plane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t status = (data[0] & 1) == 0 ? 200 : 409;
  const norvale::Bytes body(data + 1, data + size);
  const auto result = client::sort_reply(cp::CallReply{"192.0.2.1", cp::classify_call(status, body)});
  if (const auto* reply = std::get_if<client::EnrollReply>(&result)) {
    if (status != 200 || reply->peer != "192.0.2.1") __builtin_trap();
    if (!norvale::utf8::valid(reply->certificate) || !norvale::utf8::valid(reply->serial)) __builtin_trap();
    return 0;
  }
  const auto& error = std::get<client::EnrollError>(result);
  if (const auto* failed = std::get_if<client::CallFailed>(&error)) {
    const std::string& text = failed->text;
    if (status != 200 || text.rfind(client::kUnparseablePrefix, 0) != 0) __builtin_trap();
    if (text.size() > client::kUnparseablePrefix.size() + client::kMaxBodyErrorBytes + 3) __builtin_trap();
    if (!norvale::utf8::valid(text)) __builtin_trap();
    return 0;
  }
  const auto& refused = std::get<client::HttpStatus>(error);
  if (status != 409 || refused.status != 409 || !norvale::utf8::valid(refused.code)) __builtin_trap();
  return 0;
}
