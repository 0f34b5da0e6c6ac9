// The enrollment reply is the control plane's HTTP body: any bytes must be read safely, and a
// reply that decodes must hold a non-empty certificate text whose blocks the installation then
// reads as certificates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identity/client_cert_manager.h"
#include "identity/pem.h"
#include "platform/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale::app;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto reply = identity::decodeEnrollReply(body);
  if (!reply) return 0;
  if (reply->certificatePem.empty()) std::abort();
  for (const platform::Bytes& der : identity::pemToDer(reply->certificatePem)) {
    if (const platform::CertificateRef cert = platform::Certificate::create_with_data(der)) {
      (void)identity::ClientCertManager::certificateSerialHex(*cert);
      (void)cert->public_key();
    }
  }
  return 0;
}
