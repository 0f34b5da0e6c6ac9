/*
 * Serializes an enrollment request, sends it as one control-plane call and sorts the reply into an
 * issued certificate, a refusal or a failed call. enroll builds the body with enroll_body, passes
 * it to client_->call with the request's addresses, current leaf and stop, and hands the reply to
 * sort_reply. sort_reply reads a 2xx body strictly through read_object and string_member, and
 * reads any other status's body only for its code. A failed strict read is reported with
 * kUnparseablePrefix and a description that bounded has decoded lossily and cut to length.
 */
#include "identity/client.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base64.h"
#include "json_text.h"
#include "utf8.h"

namespace norvale::identity::client {
namespace {

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reader's description can quote the body (even bytes that are not UTF-8): keep it valid
// and short.
std::string bounded(std::string_view description) {
  std::string text = utf8::decode_lossy(description);
  if (text.size() <= kMaxBodyErrorBytes) return text;
  size_t cut = kMaxBodyErrorBytes;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // The ellipsis adds three bytes, so the kept description is at most kMaxBodyErrorBytes + 3
  // bytes.
  text += "\xE2\x80\xA6";  // …
  return text;
}

Failure unparseable(std::string_view why) { return fail(std::string(kUnparseablePrefix) + bounded(why)); }

// A member that must be a string when present; a missing one is "".
Expected<std::string> string_member(const nlohmann::json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) return fail(std::string("missing \"") + key + "\"");
    return std::string();
  }
  // A member that is present but not a string fails even when it is optional.
  if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

Expected<nlohmann::json> read_object(std::span<const uint8_t> body) {
  // Repeated keys are refused, so a body with "certificate" twice fails as unparseable.
  auto doc = json_text::parse(as_text(body), json_text::RepeatedKeys::Refuse);
  if (!doc) return std::move(doc).failure();
  if (!doc->is_object()) return fail("not a JSON object");
  return doc;
}

}  // namespace

std::string enroll_body(const EnrollRequest& request) {
  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = request.app_version;
  body["csr"] = base64::encode(request.csr);
  body["device_id"] = request.device_id;
  body["os_version"] = request.os_version;
  body["platform"] = request.platform;
  // Texts that are not UTF-8 cannot travel in JSON: their bad bytes become U+FFFD.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<ReplyBody> read_reply_body(std::span<const uint8_t> body) {
  auto doc = read_object(body);
  if (!doc) return unparseable(doc.error());
  ReplyBody out;
  auto certificate = string_member(*doc, "certificate", true);
  // All three members are checked before any is moved into out, so a failure never returns a
  // partly filled reply.
  if (!certificate) return unparseable(certificate.error());
  auto serial = string_member(*doc, "serial", false);
  if (!serial) return unparseable(serial.error());
  auto expires_at = string_member(*doc, "expires_at", false);
  if (!expires_at) return unparseable(expires_at.error());
  out.certificate = std::move(certificate).value();
  out.serial = std::move(serial).value();
  out.expires_at = std::move(expires_at).value();
  return out;
}

std::string read_refusal_code(std::span<const uint8_t> body) {
  auto doc = read_object(body);
  // A refusal with an unreadable body still reports its status, with an empty code.
  if (!doc) return {};
  auto code = string_member(*doc, "code", false);
  return code ? std::move(code).value() : std::string();
}

EnrollResult sort_reply(control_plane::CallReply reply) {
  if (auto* failed = std::get_if<control_plane::Failed>(&reply.outcome)) {
    return EnrollError{CallFailed{std::move(failed->detail)}};
  }
  if (auto* success = std::get_if<control_plane::Success>(&reply.outcome)) {
    auto body = read_reply_body(success->body);
    if (!body) return EnrollError{CallFailed{std::move(body).error()}};
    return EnrollReply{std::move(body->certificate), std::move(body->serial), std::move(body->expires_at),
                       std::move(reply.addr)};
  }
  const auto& refused = std::get<control_plane::HttpError>(reply.outcome);
  return EnrollError{HttpStatus{refused.status, read_refusal_code(refused.body)}};
}

H2EnrollClient::H2EnrollClient(std::string api_host, std::vector<Bytes> ca_certs_der, SharedDelegate shell)
    : H2EnrollClient(control_plane::ControlPlaneClient(std::move(api_host), std::move(ca_certs_der), std::move(shell))) {}

H2EnrollClient::H2EnrollClient(control_plane::ControlPlaneClient client)
    : client_(std::make_shared<const control_plane::ControlPlaneClient>(std::move(client).with_label(kEnrollLabel))) {}

EnrollResult H2EnrollClient::enroll(const EnrollRequest& request) {
  const std::string body = enroll_body(request);
  auto call = control_plane::CallRequest("POST", std::string(kEnrollPath))
                  .with_header("content-type", "application/json")
                  .with_header("accept", "application/json")
                  .with_body(Bytes(body.begin(), body.end()));
  // Blocks until the control-plane call returns, or until the request's stop ends it.
  return sort_reply(client_->call(request.addresses, request.current_leaf, std::move(call), request.stop));
}

}  // namespace norvale::identity::client
