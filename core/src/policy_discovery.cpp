// The discovery kinds: build the TXT question a shell sends itself, and evaluate the answer it
// got back against the built-in and the previously used resolver sets.
#include "base64.h"
#include "discovery.h"
#include "policy_kinds.h"

namespace norvale::policy {

Json discovery_query(const Request& request, const PolicySettings& settings) {
  std::string name = request.text("hostname");
  if (name.empty()) name = settings.discovery_domain;
  const auto txid = static_cast<uint16_t>(request.unsigned_int("txid"));
  // A label over 63 bytes or a name over 255 would be written with a wrong length byte.
  const std::optional<Bytes> query = discovery::build_txt_query(txid, name);
  if (!query) return error_answer("hostname is not a valid DNS name");
  Json answer = Json::object();
  answer["query_b64"] = base64::encode(*query);
  answer["txid"] = txid;
  return answer;
}

Json discovery_apply(const Request& request, const PolicySettings& settings) {
  const std::optional<Bytes> response = base64::decode(request.text("response_b64"));
  if (!response) return error_answer("response_b64 is not valid base64");
  const auto txid = static_cast<uint16_t>(request.unsigned_int("txid"));

  const discovery::AddressList discovered = discovery::parse_discovered_servers(*response, txid);
  discovery::AddressList baked = request.text_list("baked");
  if (baked.empty()) baked = settings.baked_servers;
  const discovery::AddressList previous = request.text_list("previous");
  const discovery::AddressList servers = discovery::retained_effective_set(discovered, baked, previous);

  Json local_authority = nullptr;
  if (discovery::answers_our_query(*response, txid)) {
    for (const std::string& text : discovery::parse_txt_records(*response)) {
      if (auto policy = discovery::parse_local_authority_policy(text)) {
        local_authority = *policy;
        break;
      }
    }
  }

  Json answer = Json::object();
  answer["changed"] = discovery::set_changed(previous, servers);
  answer["discovered"] = discovered;
  answer["local_authority"] = std::move(local_authority);
  answer["servers"] = servers;
  return answer;
}

}  // namespace norvale::policy
