// An enrollment transport for identity tests, without a network: it records every request and
// answers from a script (a status, a failed call, or any function of the request), and once the
// script is used up it issues a leaf for the request's CSR from the control-plane test PKI, as
// the loopback control-plane server would (the CSR's signature is checked). Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "identity/client.h"
#include "support/control_plane_server.h"

namespace norvale::testing {

// The control plane's answer to the request, with `settings`, as seen from `peer`.
identity::client::EnrollResult issue_for(const identity::client::EnrollRequest& request,
                                         const EnrollSettings& settings = {}, const std::string& peer = "192.0.2.7");

class ScriptedEnroll : public identity::client::EnrollTransport {
 public:
  using Answer = std::function<identity::client::EnrollResult(const identity::client::EnrollRequest&)>;

  identity::client::EnrollResult enroll(const identity::client::EnrollRequest& request) override;

  void push(Answer answer);
  void push_status(uint16_t status, std::string code = "");
  void push_failure(std::string text);
  // How leaves are issued once the script is used up.
  void set_settings(EnrollSettings settings);
  std::vector<identity::client::EnrollRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<identity::client::EnrollRequest> requests_;
  EnrollSettings settings_;
};

}  // namespace norvale::testing
