/*
 * Implements the scripted enrollment transport and issue_for, which turns an enroll request into
 * the control plane's own reply. Each enroll records the request and pops one scripted answer.
 * When the queue is empty, it falls back to issue_for with the current settings.
 */
#include "support/scripted_enroll.h"

#include <utility>

#include "base64.h"

namespace norvale::testing {

using identity::client::EnrollError;
using identity::client::EnrollRequest;
using identity::client::EnrollResult;

EnrollResult issue_for(const EnrollRequest& request, const EnrollSettings& settings, const std::string& peer) {
  // Builds the JSON body the control plane expects, with the CSR base64-encoded under "csr".
  const std::string body = R"({"csr":")" + base64::encode(request.csr) + R"("})";
  const ApiReply reply = issue_enrolled_leaf(Bytes(body.begin(), body.end()), settings);
  namespace cp = identity::control_plane;
  // The HTTP status and body are classified as a reply from peer, then mapped to the result the
  // enrollment client would produce.
  return identity::client::sort_reply(cp::CallReply{peer, cp::classify_call(static_cast<uint16_t>(reply.status), reply.body)});
}

EnrollResult ScriptedEnroll::enroll(const EnrollRequest& request) {
  Answer answer;
  EnrollSettings settings;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
    // Settings are copied under the lock so that a concurrent set_settings cannot change this call
    // midway.
    settings = settings_;
  }
  // Outside the lock: an answer may block until the test lets it go.
  return answer ? answer(request) : issue_for(request, settings);
}

void ScriptedEnroll::push(Answer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

void ScriptedEnroll::push_status(uint16_t status, std::string code) {
  // The status and code are captured by value; the answer ignores the request.
  push([status, code](const EnrollRequest&) -> EnrollResult {
    return EnrollError{identity::client::HttpStatus{status, code}};
  });
}

void ScriptedEnroll::push_failure(std::string text) {
  push([text](const EnrollRequest&) -> EnrollResult { return EnrollError{identity::client::CallFailed{text}}; });
}

void ScriptedEnroll::set_settings(EnrollSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::vector<EnrollRequest> ScriptedEnroll::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace norvale::testing
