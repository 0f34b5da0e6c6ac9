// The two encrypted transports, DNS over QUIC (LiveDoq) and DNS over HTTPS on HTTP/2
// (LiveDoh), as the engine sees them: `build` makes the pair, each with its own TLS client
// configuration (ALPN "doq" or "h2", pinned roots, delegated client key; tls.h), result channel,
// dial context and SignFailBeacon. Every operation returns at once: sends, prewarms, reopens and
// rebuilds start tasks on the shared I/O runtime (runtime.h), and the tasks report through the
// transport's result channel followed by one wake. A transport whose TLS configuration cannot be
// built reports "transport.tls_config_unavailable" once and fails every send at once with
// class Timeout until update_identity builds one. The protocol exchanges plug in through
// transport_live_impl.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "transport.h"

namespace norvale::transport_live {

inline constexpr uint16_t kDefaultPort = 443;
inline constexpr std::string_view kDoqAlpn = "doq";
inline constexpr std::string_view kDohAlpn = "h2";
inline constexpr uint64_t kQuicMaxIdleMs = 300'000;
inline constexpr std::string_view kTlsConfigUnavailableKey = "transport.tls_config_unavailable";

// LiveDoq first, LiveDoh second. May call emit_event before it returns.
std::vector<std::unique_ptr<Transport>> build(const CoreConfig& config, SharedDelegate delegate,
                                              channel::WakeSender wake);

// Each text parsed with `default_port` when it names none; texts that are not addresses are
// left out; order kept.
std::vector<netaddr::SocketAddr> collect_tls_servers(const std::vector<std::string>& texts,
                                                 uint16_t default_port = kDefaultPort);

// The text a dial uses as a server's name: the address's usual form (no brackets).
std::string sni_str(const netaddr::IpAddr& ip);

// Sends "transport.tls_config_unavailable" straight to the host (not through the engine's
// telemetry): message = alpn + " transport unavailable: " + error, suppressed 0, boot-clock now.
void emit_tls_config_unavailable(ShellDelegate& delegate, std::string_view alpn, std::string_view error);

}  // namespace norvale::transport_live
