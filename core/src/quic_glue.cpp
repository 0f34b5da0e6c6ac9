/*
 * Builds the ngtcp2 setup shared by QUIC endpoints here: a steady-clock timestamp, GnuTLS random
 * bytes, a callback table filled from ngtcp2's GnuTLS crypto helpers, random connection ids with
 * reset tokens, and an application CONNECTION_CLOSE error. Every random value, including the
 * table's rand callback, comes through random_bytes.
 */
#include "quic_glue.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>

namespace norvale::quic {

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// gnutls_rnd reports success as 0; any other result becomes false.
bool random_bytes(uint8_t* out, size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, out, len) == 0; }

ngtcp2_callbacks crypto_callbacks(Side side) {
  ngtcp2_callbacks cb{};
  // Only a client answers Retry and sends the first Initial; a server instead takes the client's
  // Initial through recv_client_initial.
  if (side == Side::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // The callback returns nothing, so the result of random_bytes is dropped here.
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
  return cb;
}

bool fill_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  uint8_t data[NGTCP2_MAX_CIDLEN];
  // A length over NGTCP2_MAX_CIDLEN is refused before any bytes are drawn; the token always takes
  // NGTCP2_STATELESS_RESET_TOKENLEN bytes.
  if (len > sizeof data || !random_bytes(data, len) ||
      !random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
    return false;
  }
  ngtcp2_cid_init(cid, data, len);
  return true;
}

ngtcp2_connection_close_error application_close(uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  return ce;
}

}  // namespace norvale::quic
