// The core's enrollment call: POST "/api/v1/enroll" to the API host over the control-plane client
// (labelled "enroll"), sorted into an issued certificate, a refusal with its HTTP status, or a
// failed call. One control-plane call per enroll and no retry of its own: the identity service
// decides what happens next.
// - Request: the compact JSON object {"app_version","csr","device_id","os_version","platform"}
//   (members in that order, the CSR in padded standard base64), with "content-type" and
//   "accept" both "application/json"; the current leaf is presented as the client certificate
//   only when the request carries one.
// - A 2xx body is read strictly (an object with a string "certificate", optional string
//   "serial" and "expires_at", no member twice); an unreadable one is a failed call whose text
//   ("2xx body unparseable: " and the reader's description) is valid UTF-8 and bounded, since it
//   ends up in events. Any other status keeps its status and the body's string "code" ("" when
//   the body cannot be read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expected.h"
#include "identity/control_plane.h"
#include "identity/stop.h"
#include "norvale/types.h"

namespace norvale::identity::client {

inline constexpr std::string_view kEnrollLabel = "enroll";
inline constexpr std::string_view kEnrollPath = "/api/v1/enroll";
inline constexpr std::string_view kUnparseablePrefix = "2xx body unparseable: ";
// The longest description of an unreadable body kept after the prefix, in bytes.
inline constexpr size_t kMaxBodyErrorBytes = 240;

// What the identity service asks for.
struct EnrollRequest {
  Bytes csr;  // DER of the PKCS#10 request
  std::string device_id;
  std::string platform;  // "android", "ios", "macos" or "windows"
  std::string app_version;
  std::string os_version;
  std::vector<std::string> addresses;  // the control-plane client's candidates, in rotation order
  std::optional<Bytes> current_leaf;   // presented as the client certificate when present
  std::shared_ptr<StopSignal> stop;    // when given and raised, the call ends at once
};

// An issued certificate.
struct EnrollReply {
  std::string certificate;  // PEM text
  std::string serial;       // "" when the server sent none
  std::string expires_at;   // RFC 3339 text; "" when the server sent none
  std::string peer;         // the candidate address that answered
  bool operator==(const EnrollReply&) const = default;
};

// A status outside 200-299.
struct HttpStatus {
  uint16_t status = 0;
  std::string code;  // the body's "code"; "" when missing or unreadable
  bool operator==(const HttpStatus&) const = default;
};

// No usable reply.
struct CallFailed {
  std::string text;
  bool operator==(const CallFailed&) const = default;
};

using EnrollError = std::variant<HttpStatus, CallFailed>;
using EnrollResult = std::variant<EnrollReply, EnrollError>;

// The one operation through which the identity service asks for a certificate. Blocking; a call
// whose request carries a stop that is raised returns at once with a CallFailed.
class EnrollTransport {
 public:
  virtual ~EnrollTransport() = default;
  virtual EnrollResult enroll(const EnrollRequest& request) = 0;
};

// The request body (compact, members in ascending order).
std::string enroll_body(const EnrollRequest& request);

// The fields of a 2xx body.
struct ReplyBody {
  std::string certificate;
  std::string serial;
  std::string expires_at;
};
// Strict reading of a 2xx body; the failure is the bounded "2xx body unparseable: …" text.
Expected<ReplyBody> read_reply_body(std::span<const uint8_t> body);
// The "code" of a refusal's body; "" when there is none or the body cannot be read.
std::string read_refusal_code(std::span<const uint8_t> body);
// Sorts a control-plane reply into the enrollment's result.
EnrollResult sort_reply(control_plane::CallReply reply);

class H2EnrollClient final : public EnrollTransport {
 public:
  // A control-plane client for the API host, the pinned roots and the host's signer.
  H2EnrollClient(std::string api_host, std::vector<Bytes> ca_certs_der, SharedDelegate shell);
  // Over a client set up by the caller (tests choose its port and deadlines); relabelled "enroll".
  explicit H2EnrollClient(control_plane::ControlPlaneClient client);

  EnrollResult enroll(const EnrollRequest& request) override;

  const control_plane::ControlPlaneClient& control_plane() const { return *client_; }

 private:
  std::shared_ptr<const control_plane::ControlPlaneClient> client_;
};

}  // namespace norvale::identity::client
