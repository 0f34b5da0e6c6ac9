// TLS client setup shared by every encrypted client of the core, on GnuTLS.
// - Trust: a server is accepted only when its chain reaches one of the configured roots
//   (Credentials::ca_certs_der) with every certificate valid now and the end-entity allowed for
//   server authentication. The system store is never used. By default the host name is not
//   checked (the transports dial bare IP addresses); a configuration built with
//   ConfigOptions::check_host_name also requires the leaf to be valid for the session's host
//   name. The checks run inside the handshake, before the client certificate or any signature
//   goes out.
// - The client key never enters the core. The client certificate is offered only when the
//   server accepts the one scheme the host signs with (ECDSA P-256/SHA-256 or RSA-PSS/SHA-256,
//   by the certificate's key family). GnuTLS hands its external signer a digest; the signer
//   rebuilds the signed content from the handshake, checks it against that digest, and only then
//   asks ShellDelegate::sign_tls (on the handshaking thread). An empty signature counts in the
//   transport's SignFailBeacon and fails the handshake with kSignFailMarker in its error text.
//   Without a certificate the transports still offer the signer after one empty certificate
//   entry (sign_without_certificate).
// - Resumption tickets are kept per configuration and per server. A session offers early data
//   (0-RTT) only with a ticket whose server allows it: over QUIC only one announcing the maximum.
// Never logs keys, signatures or handshake secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "norvale/types.h"
#include "sign_fail.h"

struct gnutls_session_int;

namespace norvale::tls {

inline constexpr std::string_view kNoCaRoots = "no CA roots configured (CoreConfig.ca_certs_der empty)";
inline constexpr std::string_view kBadCaCertPrefix = "bad CA cert: ";
inline constexpr std::string_view kUnsupportedSigScheme = "unsupported sig scheme";

enum class KeyFamily : uint8_t { Rsa, Ecdsa };

// ECDSA when the certificate holds the DER body of id-ecPublicKey (2A 86 48 CE 3D 02 01)
// anywhere; RSA otherwise, also for an empty certificate. A byte search, not a parse.
KeyFamily key_family(std::span<const uint8_t> cert_der);

// The host scheme for a TLS SignatureScheme code point; nullopt outside the five the host signs.
std::optional<SigScheme> host_scheme(uint16_t code_point);

// The code point the client signs with for a key family (0x0403 or 0x0804).
uint16_t wanted_code_point(KeyFamily family);

// What carries the TLS records: a TCP stream, or QUIC (TLS 1.3 only, no compatibility mode, no
// EndOfEarlyData message).
enum class Carrier : uint8_t { Tcp, Quic };

// An immutable client configuration: roots, client certificate, signer, ALPN and the ticket
// store. Shared by every session built from it; a new identity means a new configuration.
class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::unique_ptr<Impl> impl);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  const std::string& alpn() const;
  KeyFamily family() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// What a configuration trusts and presents (the signing key stays with the host).
struct Credentials {
  std::vector<Bytes> ca_certs_der;  // the pinned roots
  Bytes client_cert_der;            // empty = none
};

// Where a configuration differs from the transports' (the defaults are theirs).
struct ConfigOptions {
  std::string_view no_roots_text = kNoCaRoots;         // the error for an empty root list
  std::string_view bad_root_prefix = kBadCaCertPrefix;  // put before GnuTLS's text for a refused root
  // Require the leaf to be valid for the host name given to ClientSession::create (RFC 6125
  // rules; an IP-address name must match an IP address of the certificate).
  bool check_host_name = false;
  // Offer only TLS 1.3 and 1.2 over TCP (the default offers what GnuTLS's default priority does).
  bool tls13_and_12_only = false;
  // Without a client certificate, a server that asks for one still gets the signer: our
  // Certificate message holds one empty entry and the host signs its CertificateVerify; its
  // refusal fails the handshake as a keystore failure (so an un-enrolled device's failed
  // handshakes count as such). Off: no client authentication is offered (an empty list).
  bool sign_without_certificate = true;
};
inline constexpr std::string_view kTlsVersionsPrefix = "tls versions: ";

// Builds a client configuration with one ALPN protocol ("doq" or "h2"). Errors: the options'
// no-roots text, the bad-root prefix followed by GnuTLS's text for the first root it refused, or
// kTlsVersionsPrefix followed by GnuTLS's text when the version limit cannot be set up.
Expected<ClientConfigPtr> client_tls_config(const Credentials& credentials, SharedDelegate delegate,
                                            std::string_view alpn, std::shared_ptr<SignFailBeacon> beacon,
                                            const ConfigOptions& options = {});

// Whether `name` can be sent as a TLS server name: a DNS name of letters, digits, hyphens and
// underscores in labels of 1 to 63 bytes (a label neither begins nor ends with a hyphen), at
// most 253 bytes, an optional final dot. The reason when it cannot.
Expected<void> check_dns_name(std::string_view name);

// One client handshake and the session it leaves. Not thread-safe: one owner drives it.
// The GnuTLS handshake hook belongs to this class (it records the transcript and keeps
// tickets); users must not install their own hook on native().
class ClientSession {
 public:
  // `server` names the peer for the ticket store (for example "192.0.2.1:443"); it is never sent
  // as a server name: an IP address has no SNI. `host_name`, when not empty, is sent as the
  // server name unless it is an IP address, and is what check_host_name checks the leaf against.
  static Expected<std::unique_ptr<ClientSession>> create(ClientConfigPtr config, Carrier carrier, std::string server,
                                                          std::string host_name = {});
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  gnutls_session_int* native() const;
  const ClientConfig& config() const;

  // The text of a failed GnuTLS call of this session: GnuTLS's text, the alert's name when the
  // peer sent one, and what the session's own checks recorded (the certificate verdict, a signer
  // failure with kSignFailMarker). Certificate problems always mention "certificate".
  std::string describe_error(int gnutls_rc) const;
  // Just the causes recorded by the session's own checks ("" when none).
  std::string local_failure() const;

  // Call once the handshake has finished (keeps resumption data of TLS 1.2 sessions; TLS 1.3
  // tickets are kept as they arrive).
  void handshake_done();
  bool resumed() const;
  bool early_data_accepted() const;
  // True when a ticket from an earlier connection was loaded into this session.
  bool has_resumption_ticket() const;
  // Bytes a carrier keeps beside tickets (QUIC: the server's transport parameters, which 0-RTT
  // needs): set_resumption_extra attaches them to the tickets this session receives (also to
  // one already stored); resumption_extra gives those kept with the loaded ticket.
  void set_resumption_extra(Bytes extra);
  const Bytes& resumption_extra() const;

  struct State;

 private:
  explicit ClientSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvale::tls
