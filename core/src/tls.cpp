#include "tls.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "netaddr.h"

namespace norvale::tls {
namespace {

// GnuTLS keeps no public map from its signature ids to TLS code points.
struct SignEntry {
  gnutls_sign_algorithm_t algo;
  uint16_t code_point;
};
constexpr std::array<SignEntry, 18> kSignTable = {{
    {GNUTLS_SIGN_ECDSA_SECP256R1_SHA256, 0x0403},
    {GNUTLS_SIGN_ECDSA_SHA256, 0x0403},
    {GNUTLS_SIGN_ECDSA_SECP384R1_SHA384, 0x0503},
    {GNUTLS_SIGN_ECDSA_SHA384, 0x0503},
    {GNUTLS_SIGN_ECDSA_SECP521R1_SHA512, 0x0603},
    {GNUTLS_SIGN_ECDSA_SHA512, 0x0603},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA256, 0x0804},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA384, 0x0805},
    {GNUTLS_SIGN_RSA_PSS_RSAE_SHA512, 0x0806},
    {GNUTLS_SIGN_EDDSA_ED25519, 0x0807},
    {GNUTLS_SIGN_EDDSA_ED448, 0x0808},
    {GNUTLS_SIGN_RSA_PSS_SHA256, 0x0809},
    {GNUTLS_SIGN_RSA_PSS_SHA384, 0x080a},
    {GNUTLS_SIGN_RSA_PSS_SHA512, 0x080b},
    {GNUTLS_SIGN_RSA_SHA256, 0x0401},
    {GNUTLS_SIGN_RSA_SHA384, 0x0501},
    {GNUTLS_SIGN_RSA_SHA512, 0x0601},
    {GNUTLS_SIGN_RSA_SHA1, 0x0201},
}};

std::optional<uint16_t> code_point_of(gnutls_sign_algorithm_t algo) {
  for (const auto& e : kSignTable) {
    if (e.algo == algo) return e.code_point;
  }
  return std::nullopt;
}

// The digest GnuTLS applies before it calls the external signer, per host scheme.
gnutls_digest_algorithm_t digest_of(SigScheme scheme) {
  switch (scheme) {
    case SigScheme::RsaPssSha256:
    case SigScheme::EcdsaP256Sha256:
    case SigScheme::Pkcs1Sha256: return GNUTLS_DIG_SHA256;
    case SigScheme::RsaPssSha384:
    case SigScheme::EcdsaP384Sha384: return GNUTLS_DIG_SHA384;
    case SigScheme::Ed25519: return GNUTLS_DIG_UNKNOWN;
  }
  return GNUTLS_DIG_UNKNOWN;
}

constexpr uint8_t kIdEcPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// The ServerHello random that marks a HelloRetryRequest (RFC 8446, 4.1.3).
constexpr uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The public key beside the empty certificate entry of a device without a certificate: GnuTLS
// sends a Certificate message with that one empty entry and asks our signer for the
// CertificateVerify, which the host signs as with any key. Only its type (RSA, the family of an
// absent certificate) and size count: nothing is ever verified with it.
constexpr unsigned kStandInBits = 2048;

// One certificate entry of zero bytes with the stand-in key; false when GnuTLS refuses it.
bool stand_in_entry(gnutls_pcert_st& entry) {
  uint8_t modulus[kStandInBits / 8] = {};
  modulus[0] = 0x80;
  modulus[sizeof modulus - 1] = 0x01;
  const uint8_t exponent[] = {0x01, 0x00, 0x01};
  gnutls_datum_t m{modulus, sizeof modulus};
  gnutls_datum_t e{const_cast<uint8_t*>(exponent), sizeof exponent};
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return false;
  if (gnutls_pubkey_import_rsa_raw(key, &m, &e) < 0) {
    gnutls_pubkey_deinit(key);
    return false;
  }
  entry = gnutls_pcert_st{};
  entry.pubkey = key;  // gnutls_pcert_deinit frees it; the entry's data stays empty
  entry.type = GNUTLS_CRT_X509;
  return true;
}

constexpr uint8_t kMsgServerHello = 2;
constexpr uint8_t kMsgMessageHash = 254;
constexpr size_t kMaxTickets = 64;
constexpr uint16_t kExtEarlyData = 42;

// The max_early_data_size a TLS 1.3 NewSessionTicket body announces in its early_data extension;
// nothing when it has none or the body is malformed.
std::optional<uint32_t> ticket_max_early_data(std::span<const uint8_t> body) {
  size_t at = 8;  // ticket_lifetime, ticket_age_add
  auto skip = [&](size_t len_bytes) {
    if (at + len_bytes > body.size()) return false;
    size_t n = 0;
    for (size_t i = 0; i < len_bytes; ++i) n = (n << 8) | body[at + i];
    at += len_bytes + n;
    return at <= body.size();
  };
  if (!skip(1) || !skip(2)) return std::nullopt;  // ticket_nonce, ticket
  if (at + 2 > body.size()) return std::nullopt;
  const size_t end = at + 2 + ((size_t{body[at]} << 8) | body[at + 1]);
  if (end > body.size()) return std::nullopt;
  at += 2;
  while (at + 4 <= end) {
    const uint16_t type = static_cast<uint16_t>((body[at] << 8) | body[at + 1]);
    const size_t len = (size_t{body[at + 2]} << 8) | body[at + 3];
    at += 4;
    if (at + len > end) return std::nullopt;
    if (type == kExtEarlyData) {
      if (len != 4) return std::nullopt;
      return (uint32_t{body[at]} << 24) | (uint32_t{body[at + 1]} << 16) | (uint32_t{body[at + 2]} << 8) | body[at + 3];
    }
    at += len;
  }
  return std::nullopt;
}

std::string strip_period(const char* text) {
  std::string s = text != nullptr ? text : "unknown error";
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

gnutls_datum_t datum_of(std::span<const uint8_t> b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Configuration

struct ClientConfig::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  std::string alpn;
  SharedDelegate delegate;
  std::shared_ptr<SignFailBeacon> beacon;
  KeyFamily family = KeyFamily::Rsa;
  Bytes client_cert;
  bool check_host_name = false;
  bool sign_without_certificate = false;
  gnutls_priority_t priority = nullptr;  // TCP sessions' versions; null: GnuTLS's default priority

  // One ticket per server, with whatever the carrier keeps beside it (QUIC: the server's
  // transport parameters, needed for 0-RTT).
  struct Ticket {
    Bytes data;
    Bytes extra;
    bool early_data = false;  // the server allows early data with this ticket
  };
  mutable std::mutex tickets_mu;
  mutable std::map<std::string, Ticket> tickets;

  ~Impl() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    if (priority != nullptr) gnutls_priority_deinit(priority);
  }

  void store_ticket(const std::string& server, Ticket ticket) const {
    std::lock_guard lock(tickets_mu);
    if (tickets.size() >= kMaxTickets && tickets.find(server) == tickets.end()) tickets.erase(tickets.begin());
    tickets[server] = std::move(ticket);
  }
  void set_extra(const std::string& server, const Bytes& extra) const {
    std::lock_guard lock(tickets_mu);
    auto it = tickets.find(server);
    if (it != tickets.end()) it->second.extra = extra;
  }
  // Each ticket is used once: TLS 1.3 tickets are single-use for early data.
  std::optional<Ticket> take_ticket(const std::string& server) const {
    std::lock_guard lock(tickets_mu);
    auto it = tickets.find(server);
    if (it == tickets.end()) return std::nullopt;
    Ticket t = std::move(it->second);
    tickets.erase(it);
    return t;
  }
};

ClientConfig::ClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConfig::~ClientConfig() = default;
const std::string& ClientConfig::alpn() const { return impl_->alpn; }
KeyFamily ClientConfig::family() const { return impl_->family; }

KeyFamily key_family(std::span<const uint8_t> cert_der) {
  auto it = std::search(cert_der.begin(), cert_der.end(), std::begin(kIdEcPublicKey), std::end(kIdEcPublicKey));
  return it != cert_der.end() ? KeyFamily::Ecdsa : KeyFamily::Rsa;
}

std::optional<SigScheme> host_scheme(uint16_t code_point) {
  switch (code_point) {
    case 0x0403: return SigScheme::EcdsaP256Sha256;
    case 0x0503: return SigScheme::EcdsaP384Sha384;
    case 0x0804: return SigScheme::RsaPssSha256;
    case 0x0805: return SigScheme::RsaPssSha384;
    case 0x0807: return SigScheme::Ed25519;
    default: return std::nullopt;
  }
}

uint16_t wanted_code_point(KeyFamily family) { return family == KeyFamily::Ecdsa ? 0x0403 : 0x0804; }

// ---------------------------------------------------------------------------------------------
// Per-session state, found from GnuTLS callbacks through a registry: the session's user pointer
// belongs to the QUIC layer.

struct ClientSession::State {
  ClientConfigPtr config;
  Carrier carrier = Carrier::Tcp;
  std::string server;
  std::string host_name;  // the name the leaf must be valid for, when the configuration checks it
  gnutls_session_t session = nullptr;
  bool ticket_loaded = false;
  bool ticket_stored = false;  // a ticket of this session is in the store
  Bytes extra_in;              // kept beside the ticket this session was given
  Bytes extra_out;             // to keep beside tickets this session receives
  bool incoming_ticket_early_data = false;  // the ticket being read allows early data

  // Handshake messages as they were sent and received, each with its 4-byte header, until our
  // Finished goes out; index of a HelloRetryRequest, if one came.
  std::vector<Bytes> transcript;
  std::optional<size_t> hrr_index;
  Bytes hrr_extensions;
  bool recording = true;

  // Client certificate and external key, made when the server asks for them. Without a
  // certificate the one entry is empty, with a stand-in public key (make_client_key).
  bool pcert_ready = false;
  gnutls_pcert_st pcert{};
  gnutls_privkey_t privkey = nullptr;
  unsigned key_bits = 0;

  std::string cert_failure;
  std::string sign_failure;

  ~State() {
    if (privkey != nullptr) gnutls_privkey_deinit(privkey);
    if (pcert_ready) gnutls_pcert_deinit(&pcert);
  }

  const ClientConfig::Impl& cfg() const { return config->impl(); }
  bool make_client_key();
  std::optional<Bytes> signed_content() const;
  std::optional<Bytes> retry_request(const Bytes& hello1) const;
  int sign(gnutls_sign_algorithm_t algo, const gnutls_datum_t* input, bool prehashed, gnutls_datum_t* signature);
  // Asks the host to sign `content` and keeps the beacon; 0 with the signature in `sig`, or a
  // GnuTLS error with the cause in sign_failure.
  int host_sign(const Bytes& content, SigScheme scheme, Bytes& sig);
};

namespace {

// Never destroyed: a session may end on an I/O worker while the program's statics are torn down.
std::mutex& registry_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<gnutls_session_t, ClientSession::State*>& registry() {
  static auto* map = new std::unordered_map<gnutls_session_t, ClientSession::State*>;
  return *map;
}

ClientSession::State* lookup(gnutls_session_t session) {
  std::lock_guard lock(registry_mu());
  auto it = registry().find(session);
  return it == registry().end() ? nullptr : it->second;
}

// Server-certificate check: path to a pinned root, validity now, server purpose where the
// certificate names purposes, and the host name when the configuration asks for it. No
// revocation.
int verify_server(gnutls_session_t session) {
  ClientSession::State* st = lookup(session);
  gnutls_typed_vdata_st checks[2]{};
  checks[0].type = GNUTLS_DT_KEY_PURPOSE_OID;
  checks[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  unsigned n_checks = 1;
  if (st != nullptr && st->cfg().check_host_name) {
    if (st->host_name.empty()) {
      st->cert_failure = "server certificate refused: no host name to check it against";
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    checks[1].type = GNUTLS_DT_DNS_HOSTNAME;
    checks[1].data = reinterpret_cast<unsigned char*>(st->host_name.data());
    n_checks = 2;
  }
  unsigned status = 0;
  int rc = gnutls_certificate_verify_peers(session, checks, n_checks, &status);
  if (rc < 0) {
    if (st != nullptr) st->cert_failure = "server certificate refused: " + strip_period(gnutls_strerror(rc));
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  if (status != 0) {
    if (st != nullptr) {
      gnutls_datum_t out{};
      std::string reason = "certificate not trusted";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
        reason.assign(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
      }
      st->cert_failure = "server certificate refused: " + strip_period(reason.c_str());
    }
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

bool scheme_offered(gnutls_session_t session, uint16_t wanted) {
  for (unsigned i = 0;; ++i) {
    gnutls_sign_algorithm_t algo = GNUTLS_SIGN_UNKNOWN;
    if (gnutls_sign_algorithm_get_requested(session, i, &algo) < 0) return false;
    if (code_point_of(algo) == wanted) return true;
  }
}

// Offers the client certificate only when the server accepts the scheme the host signs with;
// otherwise (or without a usable certificate) the handshake goes on without one.
int retrieve_client_cert(gnutls_session_t session, const gnutls_cert_retr_st*, gnutls_pcert_st** certs,
                         unsigned* certs_length, gnutls_ocsp_data_st** ocsp, unsigned* ocsp_length,
                         gnutls_privkey_t* privkey, unsigned* flags) {
  *certs = nullptr;
  *certs_length = 0;
  *ocsp = nullptr;
  *ocsp_length = 0;
  *privkey = nullptr;
  *flags = 0;
  ClientSession::State* st = lookup(session);
  if (st == nullptr) return 0;
  if (!scheme_offered(session, wanted_code_point(st->cfg().family))) return 0;
  if (st->cfg().client_cert.empty() && !st->cfg().sign_without_certificate) return 0;
  if (!st->make_client_key()) return 0;
  *certs = &st->pcert;
  *certs_length = 1;
  *privkey = st->privkey;
  return 0;
}

int key_info(gnutls_privkey_t, unsigned flags, void* userdata) {
  auto* st = static_cast<ClientSession::State*>(userdata);
  const KeyFamily family = st->cfg().family;
  if ((flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) != 0) {
    auto algo = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
    return code_point_of(algo) == wanted_code_point(family) ? 1 : 0;
  }
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) != 0) return static_cast<int>(st->key_bits);
  if ((flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) != 0) return 0;
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) != 0) return family == KeyFamily::Ecdsa ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA;
  return -1;
}

int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* hash,
              gnutls_datum_t* signature) {
  return static_cast<ClientSession::State*>(userdata)->sign(algo, hash, true, signature);
}

int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned, const gnutls_datum_t* data,
              gnutls_datum_t* signature) {
  return static_cast<ClientSession::State*>(userdata)->sign(algo, data, false, signature);
}

int handshake_hook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                   const gnutls_datum_t* msg) {
  ClientSession::State* st = lookup(session);
  if (st == nullptr) return 0;
  const bool ticket = htype == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && incoming != 0;
  if (when == GNUTLS_HOOK_PRE) {
    // Only before GnuTLS reads a ticket does the hook see the message whole. QUIC may use early
    // data only with a ticket that announces the maximum (RFC 9001, 4.6.1); over TCP any
    // allowance counts.
    if (ticket) {
      const auto max_early = ticket_max_early_data(
          msg != nullptr ? std::span<const uint8_t>(msg->data, msg->size) : std::span<const uint8_t>());
      st->incoming_ticket_early_data =
          max_early && (st->carrier == Carrier::Quic ? *max_early == 0xffffffffu : *max_early > 0);
    }
    return 0;
  }
  if (when != GNUTLS_HOOK_POST) return 0;
  if (ticket) {
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(session, &data) >= 0) {
      st->cfg().store_ticket(st->server,
                             {Bytes(data.data, data.data + data.size), st->extra_out, st->incoming_ticket_early_data});
      st->ticket_stored = true;
      gnutls_free(data.data);
    }
    return 0;
  }
  if (!st->recording) return 0;
  // Only real handshake messages belong to the transcript.
  uint8_t type = 0;
  if (htype == GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST) {
    type = kMsgServerHello;
  } else if (htype < 254) {
    type = static_cast<uint8_t>(htype);
  } else {
    return 0;
  }
  const size_t n = msg != nullptr ? msg->size : 0;
  Bytes m;
  m.reserve(4 + n);
  m.push_back(type);
  m.push_back(static_cast<uint8_t>(n >> 16));
  m.push_back(static_cast<uint8_t>(n >> 8));
  m.push_back(static_cast<uint8_t>(n));
  if (n > 0) m.insert(m.end(), msg->data, msg->data + n);
  if (htype == GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST) {
    // GnuTLS shows only the retry request's extension block; the rest is rebuilt when signing.
    st->hrr_index = st->transcript.size();
    st->hrr_extensions.assign(m.begin() + 4, m.end());
    m.clear();
  }
  st->transcript.push_back(std::move(m));
  // Our Finished ends everything a client signature can cover.
  if (htype == GNUTLS_HANDSHAKE_FINISHED && incoming == 0) {
    st->recording = false;
    st->transcript.clear();
    st->transcript.shrink_to_fit();
  }
  return 0;
}

}  // namespace

bool ClientSession::State::make_client_key() {
  if (privkey != nullptr) return true;
  const Bytes& cert = cfg().client_cert;
  if (!pcert_ready) {
    if (cert.empty()) {
      if (!stand_in_entry(pcert)) return false;
    } else {
      gnutls_datum_t d = datum_of(cert);
      if (gnutls_pcert_import_x509_raw(&pcert, &d, GNUTLS_X509_FMT_DER, 0) < 0) return false;
    }
    pcert_ready = true;
    unsigned bits = 0;
    gnutls_pubkey_get_pk_algorithm(pcert.pubkey, &bits);
    key_bits = bits;
  }
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) return false;
  if (gnutls_privkey_import_ext4(key, this, sign_data, sign_hash, nullptr, nullptr, key_info, 0) < 0) {
    gnutls_privkey_deinit(key);
    return false;
  }
  privkey = key;
  return true;
}

// The HelloRetryRequest as it was on the wire: legacy version, the retry random, our session id
// echoed, the cipher suite (the server must repeat it in its ServerHello), no compression, and
// the extension block GnuTLS showed. A wrong guess only fails the digest check before signing.
std::optional<Bytes> ClientSession::State::retry_request(const Bytes& hello1) const {
  // ClientHello: 4-byte header, version (2), random (32), session id (1 + n).
  if (hello1.size() < 4 + 35) return std::nullopt;
  const size_t sid_len = hello1[4 + 34];
  if (sid_len > 32 || hello1.size() < 4 + 35 + sid_len) return std::nullopt;
  // The ServerHello after the second ClientHello.
  const Bytes* sh = nullptr;
  for (size_t i = *hrr_index + 1; i < transcript.size(); ++i) {
    if (!transcript[i].empty() && transcript[i][0] == kMsgServerHello) {
      sh = &transcript[i];
      break;
    }
  }
  if (sh == nullptr || sh->size() < 4 + 35) return std::nullopt;
  const size_t sh_sid = (*sh)[4 + 34];
  if (sh->size() < 4 + 35 + sh_sid + 2) return std::nullopt;
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), std::begin(kHrrRandom), std::end(kHrrRandom));
  body.insert(body.end(), hello1.begin() + 4 + 34, hello1.begin() + 4 + 35 + sid_len);
  body.insert(body.end(), sh->begin() + 4 + 35 + sh_sid, sh->begin() + 4 + 35 + sh_sid + 2);
  body.push_back(0);
  body.insert(body.end(), hrr_extensions.begin(), hrr_extensions.end());
  const size_t n = body.size();
  Bytes msg = {kMsgServerHello, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The bytes a client CertificateVerify signs: for TLS 1.3 the 64 spaces, the context text, a
// zero byte and the transcript hash; before TLS 1.3 the handshake messages themselves.
std::optional<Bytes> ClientSession::State::signed_content() const {
  if (!recording) return std::nullopt;
  Bytes messages;
  const bool tls13 = gnutls_protocol_get_version(session) == GNUTLS_TLS1_3;
  if (!tls13) {
    for (const auto& m : transcript) messages.insert(messages.end(), m.begin(), m.end());
    return messages;
  }
  const auto hash = gnutls_prf_hash_get(session);
  const unsigned hash_len = gnutls_hash_get_len(hash);
  if (hash == GNUTLS_DIG_UNKNOWN || hash_len == 0 || hash_len > 64) return std::nullopt;
  size_t first = 0;
  if (hrr_index) {
    // The first ClientHello is replaced by a message_hash message (RFC 8446, 4.4.1).
    Bytes hello1;
    for (size_t i = 0; i < *hrr_index; ++i) hello1.insert(hello1.end(), transcript[i].begin(), transcript[i].end());
    uint8_t digest[64];
    if (gnutls_hash_fast(hash, hello1.data(), hello1.size(), digest) < 0) return std::nullopt;
    messages = {kMsgMessageHash, 0, 0, static_cast<uint8_t>(hash_len)};
    messages.insert(messages.end(), digest, digest + hash_len);
    auto hrr = retry_request(hello1);
    if (!hrr) return std::nullopt;
    messages.insert(messages.end(), hrr->begin(), hrr->end());
    first = *hrr_index + 1;
  }
  for (size_t i = first; i < transcript.size(); ++i) {
    messages.insert(messages.end(), transcript[i].begin(), transcript[i].end());
  }
  uint8_t th[64];
  if (gnutls_hash_fast(hash, messages.data(), messages.size(), th) < 0) return std::nullopt;
  static constexpr std::string_view kContext = "TLS 1.3, client CertificateVerify";
  // 64 spaces, the context, a zero byte, the transcript hash: sized once and filled in place.
  Bytes content(64 + kContext.size() + 1 + hash_len, 0x20);
  auto at = std::copy(kContext.begin(), kContext.end(), content.begin() + 64);
  *at++ = 0;
  std::copy(th, th + hash_len, at);
  return content;
}

int ClientSession::State::sign(gnutls_sign_algorithm_t algo, const gnutls_datum_t* input, bool prehashed,
                               gnutls_datum_t* signature) {
  const auto code = code_point_of(algo);
  const auto scheme = code ? host_scheme(*code) : std::nullopt;
  if (!scheme) {
    sign_failure = std::string(kUnsupportedSigScheme);
    return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  }
  // Never ask the host to sign anything but this handshake's own content.
  const auto content = signed_content();
  if (!content) {
    sign_failure = "signed handshake content unavailable";
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  bool matches = false;
  if (prehashed) {
    const auto dig = digest_of(*scheme);
    const unsigned len = gnutls_hash_get_len(dig);
    uint8_t digest[64];
    matches = dig != GNUTLS_DIG_UNKNOWN && len == input->size && len <= sizeof digest &&
              gnutls_hash_fast(dig, content->data(), content->size(), digest) >= 0 &&
              std::memcmp(digest, input->data, len) == 0;
  } else {
    matches = input->size == content->size() && std::memcmp(input->data, content->data(), content->size()) == 0;
  }
  if (!matches) {
    sign_failure = "signed handshake content mismatch";
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  Bytes sig;
  if (int rc = host_sign(*content, *scheme, sig); rc < 0) return rc;
  signature->data = static_cast<unsigned char*>(gnutls_malloc(sig.size()));
  if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(signature->data, sig.data(), sig.size());
  signature->size = static_cast<unsigned>(sig.size());
  return 0;
}

int ClientSession::State::host_sign(const Bytes& content, SigScheme scheme, Bytes& sig) {
  try {
    sig = cfg().delegate->sign_tls(content, scheme);
  } catch (...) {
    // A host callback that breaks its contract fails this handshake, nothing more.
    sign_failure = "host signing callback failed";
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  SignFailBeacon& beacon = *cfg().beacon;
  if (sig.empty()) {
    beacon.count.fetch_add(1);
    beacon.failed.exchange(true);
    sign_failure = std::string(kSignFailMarker);
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  beacon.failed.exchange(false);
  return 0;
}

// ---------------------------------------------------------------------------------------------

Expected<void> check_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return fail("empty DNS name");
  if (name.size() > 253) return fail("DNS name longer than 253 bytes");
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0) return fail("empty label in DNS name");
      if (label > 63) return fail("DNS label longer than 63 bytes");
      if (name[i - 1] == '-' || name[i - label] == '-') return fail("DNS label begins or ends with a hyphen");
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail("invalid character in DNS name");
    ++label;
  }
  return {};
}

Expected<ClientConfigPtr> client_tls_config(const Credentials& credentials, SharedDelegate delegate,
                                            std::string_view alpn, std::shared_ptr<SignFailBeacon> beacon,
                                            const ConfigOptions& options) {
  if (credentials.ca_certs_der.empty()) return fail(std::string(options.no_roots_text));
  gnutls_x509_trust_list_t roots = nullptr;
  if (int rc = gnutls_x509_trust_list_init(&roots, 0); rc < 0) {
    return fail(std::string("trust list: ") + gnutls_strerror(rc));
  }
  unsigned added = 0;
  for (const Bytes& der : credentials.ca_certs_der) {
    gnutls_x509_crt_t crt = nullptr;
    int rc = gnutls_x509_crt_init(&crt);
    if (rc >= 0) {
      gnutls_datum_t d = datum_of(der);
      rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
      if (rc < 0) gnutls_x509_crt_deinit(crt);
    }
    if (rc >= 0) {
      rc = gnutls_x509_trust_list_add_cas(roots, &crt, 1, 0);
      if (rc < 0) gnutls_x509_crt_deinit(crt);
    }
    if (rc < 0) {
      gnutls_x509_trust_list_deinit(roots, 1);
      return fail(std::string(options.bad_root_prefix) + gnutls_strerror(rc));
    }
    added += static_cast<unsigned>(rc);
  }
  if (added == 0) {
    gnutls_x509_trust_list_deinit(roots, 1);
    return fail(std::string(options.no_roots_text));
  }

  auto impl = std::make_unique<ClientConfig::Impl>();
  if (options.tls13_and_12_only) {
    if (int rc = gnutls_priority_init(&impl->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr); rc < 0) {
      impl->priority = nullptr;
      gnutls_x509_trust_list_deinit(roots, 1);
      return fail(std::string(kTlsVersionsPrefix) + gnutls_strerror(rc));
    }
  }
  impl->check_host_name = options.check_host_name;
  impl->sign_without_certificate = options.sign_without_certificate;
  if (int rc = gnutls_certificate_allocate_credentials(&impl->cred); rc < 0) {
    gnutls_x509_trust_list_deinit(roots, 1);
    return fail(std::string("credentials: ") + gnutls_strerror(rc));
  }
  gnutls_certificate_set_trust_list(impl->cred, roots, 0);  // the credentials own the roots now
  gnutls_certificate_set_verify_function(impl->cred, verify_server);
  gnutls_certificate_set_retrieve_function3(impl->cred, retrieve_client_cert);
  impl->alpn = std::string(alpn);
  impl->delegate = std::move(delegate);
  impl->beacon = std::move(beacon);
  impl->client_cert = credentials.client_cert_der;
  impl->family = key_family(impl->client_cert);
  return ClientConfigPtr(std::make_shared<const ClientConfig>(std::move(impl)));
}

// ---------------------------------------------------------------------------------------------

ClientSession::ClientSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

ClientSession::~ClientSession() {
  {
    std::lock_guard lock(registry_mu());
    registry().erase(state_->session);
  }
  gnutls_deinit(state_->session);
}

Expected<std::unique_ptr<ClientSession>> ClientSession::create(ClientConfigPtr config, Carrier carrier,
                                                               std::string server, std::string host_name) {
  auto refuse = [](const char* what, int rc) { return fail(std::string(what) + ": " + gnutls_strerror(rc)); };
  if (!config) return fail("no TLS client configuration");
  auto ticket = config->impl().take_ticket(server);
  // A peer that closed must never raise SIGPIPE in the host process.
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_SIGNAL;
  // Once early data is enabled, GnuTLS offers it with every TLS 1.3 resumption, whatever the
  // ticket allows, and a server whose ticket did not allow it ends the handshake.
  if (ticket && ticket->early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (carrier == Carrier::Quic) flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  gnutls_session_t session = nullptr;
  if (int rc = gnutls_init(&session, flags); rc < 0) return refuse("TLS session", rc);

  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->carrier = carrier;
  state->server = std::move(server);
  state->host_name = std::move(host_name);
  state->session = session;
  std::unique_ptr<ClientSession> out(new ClientSession(std::move(state)));
  {
    std::lock_guard lock(registry_mu());
    registry()[session] = out->state_.get();
  }

  int rc = 0;
  if (carrier == Carrier::Quic) {
    rc = gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  } else if (out->state_->cfg().priority != nullptr) {
    rc = gnutls_priority_set(session, out->state_->cfg().priority);
  } else {
    rc = gnutls_set_default_priority(session);
  }
  if (rc < 0) return refuse("TLS priority", rc);
  const auto& impl = out->state_->cfg();
  // An IP address is never sent as a server name (RFC 6066).
  const std::string& name = out->state_->host_name;
  if (!name.empty() && !netaddr::parse_ip(name)) {
    if (rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size()); rc < 0) {
      return refuse("TLS server name", rc);
    }
  }
  if (rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, impl.cred); rc < 0) {
    return refuse("TLS credentials", rc);
  }
  if (!impl.alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(impl.alpn.data())),
                         static_cast<unsigned>(impl.alpn.size())};
    if (rc = gnutls_alpn_set_protocols(session, &proto, 1, 0); rc < 0) return refuse("TLS ALPN", rc);
  }
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, handshake_hook);
  if (ticket) {
    gnutls_datum_t d = datum_of(ticket->data);
    out->state_->ticket_loaded = gnutls_session_set_data(session, d.data, d.size) >= 0;
    if (out->state_->ticket_loaded) out->state_->extra_in = std::move(ticket->extra);
  }
  return out;
}

gnutls_session_int* ClientSession::native() const { return state_->session; }
const ClientConfig& ClientSession::config() const { return *state_->config; }

std::string ClientSession::local_failure() const {
  std::string out = state_->cert_failure;
  if (!state_->sign_failure.empty()) {
    if (!out.empty()) out += "; ";
    out += state_->sign_failure;
  }
  return out;
}

std::string ClientSession::describe_error(int gnutls_rc) const {
  std::string text = strip_period(gnutls_strerror(gnutls_rc));
  if (gnutls_rc == GNUTLS_E_FATAL_ALERT_RECEIVED || gnutls_rc == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(state_->session));
    text += ": ";
    text += name != nullptr ? name : "unknown alert";
  }
  const std::string local = local_failure();
  if (!local.empty()) text += ": " + local;
  return text;
}

void ClientSession::handshake_done() {
  state_->recording = false;
  state_->transcript.clear();
  state_->transcript.shrink_to_fit();
  if (gnutls_protocol_get_version(state_->session) == GNUTLS_TLS1_3) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(state_->session, &data) >= 0) {
    state_->cfg().store_ticket(state_->server, {Bytes(data.data, data.data + data.size), state_->extra_out});
    state_->ticket_stored = true;
    gnutls_free(data.data);
  }
}

bool ClientSession::resumed() const { return gnutls_session_is_resumed(state_->session) != 0; }

bool ClientSession::early_data_accepted() const {
  return (gnutls_session_get_flags(state_->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

bool ClientSession::has_resumption_ticket() const { return state_->ticket_loaded; }

const Bytes& ClientSession::resumption_extra() const { return state_->extra_in; }

void ClientSession::set_resumption_extra(Bytes extra) {
  state_->extra_out = std::move(extra);
  if (state_->ticket_stored) state_->cfg().set_extra(state_->server, state_->extra_out);
}

}  // namespace norvale::tls
