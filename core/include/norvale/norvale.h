/*
 * The core's C interface: what a host process (a packet-tunnel host) written in any language
 * uses to run a Norvale core. It creates a core from a JSON configuration and a table of C
 * callbacks, feeds it tunnel packets, network-path snapshots, power, mode and identity events,
 * resolves single DNS queries and asks the stateless policy commands. Plain C (C99 and later);
 * only integers, byte pointers with lengths, NUL-terminated UTF-8 texts, function pointers and
 * one opaque handle cross it.
 *
 * Ownership: the host owns a handle from norvale_core_new until norvale_core_free. Texts and
 * buffers passed in are copied before the call returns; so are the callback tables (only the
 * function pointers and user data they hold must stay valid). Every pointer the core hands to a
 * callback is valid only until that callback returns.
 *
 * Results: 0 success; 1 the operation's second outcome; 2 the output buffer is absent or too
 * small (the needed length is stored through out_len); -1 bad arguments (a NULL pointer that is
 * required, a length of 0 that must not be, a text that is not UTF-8) or an internal fault. No
 * failure unwinds into the host, and no error text leaves this interface.
 *
 * Output buffers (norvale_core_policy, norvale_core_identity_status): the whole result's length
 * is always stored through out_len; the bytes (no terminating NUL) are copied only when out is
 * not NULL and out_cap is at least that length. Ask with out NULL to learn the size.
 *
 * Threads: any operation may be called from any thread. Callbacks may run on the host's calling
 * thread or on the core's own threads, several at once; a callback must not call back into the
 * core (the core's lock is held during most of them). Shut the core down before freeing it:
 * freeing alone leaves the core running and calling its callbacks.
 *
 * JSON records (strict RFC 8259, UTF-8, an object, or an array holding the values in the order
 * listed; unknown keys are skipped; a repeated key, a null or a wrong type makes the record
 * unreadable):
 * - configuration (norvale_core_new): "anycast_servers" (texts), "discovery_domain",
 *   "client_cert_der" (standard padded Base64 of a DER certificate, "" for none), "persist_dir",
 *   "platform" ("android", "ios", "macos" or "windows", any ASCII case) are required;
 *   "ca_certs_der" (Base64 texts, default none), "device_id", "app_version", "os_version",
 *   "api_host" (default "") and "warning_ca_trusted" (default true) are optional.
 * - network path (norvale_core_on_path_update): "network_id", "satisfied", "validated",
 *   "captive_portal", "expensive", "constrained", "interface_signature" are required;
 *   "interface_index" (0 to 4294967295, default 0), "dns_servers" and "search_domains" (texts,
 *   default none) are optional.
 * The core writes compact JSON with keys in byte order: the identity status
 * {"expires_at_unix_ms":0,"has_identity":false,"keystore_wedged":false,"serial":"",
 * "server_rejected":false} and each event {"kind":…,"payload":{"message":…,"suppressed":…},
 * "timestamp_ms":…}.
 */
#ifndef NORVALE_NORVALE_H
#define NORVALE_NORVALE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define NORVALE_CORE_API __attribute__((visibility("default")))
#else
#define NORVALE_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct norvale_core_handle norvale_core_handle;

/* Protection states passed to apply_state. */
enum {
  NORVALE_CORE_STATE_PROTECTED = 0,
  NORVALE_CORE_STATE_PORTAL_PASSTHROUGH = 1,
  NORVALE_CORE_STATE_FAIL_OPEN = 2,
  NORVALE_CORE_STATE_DISABLED = 3,
  NORVALE_CORE_STATE_NO_INTERNET = 4,
  NORVALE_CORE_STATE_AWAITING_SETUP = 5
};

/* Signature schemes passed to sign_tls: TLS SignatureScheme code points. */
enum {
  NORVALE_CORE_SIG_RSA_PSS_SHA256 = 0x0804,
  NORVALE_CORE_SIG_RSA_PSS_SHA384 = 0x0805,
  NORVALE_CORE_SIG_ECDSA_P256_SHA256 = 0x0403,
  NORVALE_CORE_SIG_ECDSA_P384_SHA384 = 0x0503,
  NORVALE_CORE_SIG_ED25519 = 0x0807,
  NORVALE_CORE_SIG_PKCS1_SHA256 = 0x0401
};

/* Wake sources of norvale_core_on_wake and modes of norvale_core_set_mode. */
enum {
  NORVALE_CORE_WAKE_SCREEN_ON = 0,
  NORVALE_CORE_WAKE_SYSTEM_WAKE = 1,
  NORVALE_CORE_WAKE_PUSH = 2,
  NORVALE_CORE_WAKE_BG = 3
};
enum { NORVALE_CORE_MODE_DNS_ONLY = 0, NORVALE_CORE_MODE_FULL_VPN_ACTIVE = 1 };

/*
 * The host's callbacks. Every member may be NULL (the core then takes the refusal: a packet is
 * dropped, protect_socket counts as done, no signature, no stored value). user_data is passed
 * back unchanged as the first argument.
 * - sign_tls: sign the message with the device's key using the scheme; write at most
 *   signature_cap (1,024) bytes and their count through signature_len; return 0 on success.
 * - load: the value stored under key. Return 0 after writing it (at most capacity bytes) and its
 *   length; return 2 after writing only the needed length when capacity is too small (the core
 *   asks once more with exactly that capacity); return anything else when nothing is stored.
 */
typedef struct norvale_core_callbacks {
  void (*write_packet)(void *user_data, const uint8_t *packet, size_t len);
  int32_t (*protect_socket)(void *user_data, int32_t fd);
  int32_t (*sign_tls)(void *user_data, const uint8_t *message, size_t message_len, uint32_t scheme,
                      uint8_t *signature, size_t signature_cap, size_t *signature_len);
  void (*request_revalidation)(void *user_data, const char *reason);
  void (*rebuild_tun)(void *user_data);
  void (*restart_service)(void *user_data);
  void (*apply_state)(void *user_data, uint8_t state);
  void (*emit_event)(void *user_data, const char *event_json);
  void (*persist)(void *user_data, const char *key, const uint8_t *value, size_t value_len);
  int32_t (*load)(void *user_data, const char *key, uint8_t *buffer, size_t capacity, size_t *length);
} norvale_core_callbacks;

/*
 * The host's keystore for the core's device identity, installed once per core.
 * - generate_keypair: make a new key pair, write its public key (DER SubjectPublicKeyInfo, at
 *   most capacity = 2,048 bytes) and its length; return 0 on success.
 * - install_identity, delete_identity: return 0 on success.
 */
typedef struct norvale_core_identity_callbacks {
  int32_t (*generate_keypair)(void *user_data, uint8_t *out, size_t capacity, size_t *length);
  int32_t (*install_identity)(void *user_data, const uint8_t *der, size_t len);
  int32_t (*delete_identity)(void *user_data);
} norvale_core_identity_callbacks;

/* Receives the answer of one norvale_core_resolve, exactly once; the bytes are valid only
 * during the call. */
typedef void (*norvale_core_resolve_done)(void *user_data, const uint8_t *answer, size_t answer_len);

/* The version of this interface: 1. */
NORVALE_CORE_API int32_t norvale_core_abi_version(void);

/* A running core, or NULL when the configuration cannot be read or the core cannot start. The
 * core may call the callbacks before this returns. */
NORVALE_CORE_API norvale_core_handle *norvale_core_new(const char *config_json, const norvale_core_callbacks *callbacks,
                                                        void *user_data);
/* Releases the handle; it does not shut the core down. NULL is accepted. */
NORVALE_CORE_API void norvale_core_free(norvale_core_handle *h);
/* Stops the core: ends the waits of an identity tick in progress, persists what it keeps,
 * answers every pending query, and returns once its driver thread has ended. A second call does
 * nothing more. Not from inside a callback. */
NORVALE_CORE_API void norvale_core_shutdown(norvale_core_handle *h);

/* One IP packet read from the tunnel (NULL with len 0 is an empty packet). */
NORVALE_CORE_API void norvale_core_submit_packet(norvale_core_handle *h, const uint8_t *packet, size_t len);
/* A network-path snapshot (JSON above); one that does not read is ignored. */
NORVALE_CORE_API void norvale_core_on_path_update(norvale_core_handle *h, const char *snapshot_json);
NORVALE_CORE_API void norvale_core_note_portal_host(norvale_core_handle *h, const char *host);
/* source: NORVALE_CORE_WAKE_*; other values are ignored. */
NORVALE_CORE_API void norvale_core_on_wake(norvale_core_handle *h, uint32_t source);
NORVALE_CORE_API void norvale_core_on_sleep(norvale_core_handle *h);
/* mode: NORVALE_CORE_MODE_*; other values are ignored. */
NORVALE_CORE_API void norvale_core_set_mode(norvale_core_handle *h, uint32_t mode);
NORVALE_CORE_API void norvale_core_set_protection_enabled(norvale_core_handle *h, int32_t enabled);
NORVALE_CORE_API void norvale_core_set_warning_ca_trusted(norvale_core_handle *h, int32_t trusted);
/* Accepted and ignored. */
NORVALE_CORE_API void norvale_core_attach_tun_fd(norvale_core_handle *h, int32_t fd);
/* Returns once every call inside the core when it was entered has left it. */
NORVALE_CORE_API void norvale_core_detach_tun(norvale_core_handle *h);
/* 1 while the core is healthy; 0 for NULL. */
NORVALE_CORE_API int32_t norvale_core_is_healthy(norvale_core_handle *h);

/*
 * Resolves one DNS query (wire form) without blocking the caller. done receives the answer, or
 * the query's SERVFAIL when none came within about 2.5 s or the core was shut down; it receives
 * NULL and 0 when h is NULL, query is NULL with a non-zero len, or no worker thread could be
 * started. Nothing happens when done is NULL.
 */
NORVALE_CORE_API void norvale_core_resolve(norvale_core_handle *h, const uint8_t *query, size_t len,
                                           norvale_core_resolve_done done, void *user_data);

/* A stateless policy command (no handle needed): the response JSON through the output buffer.
 * A NULL request counts as empty. 0, 2 or -1. */
NORVALE_CORE_API int32_t norvale_core_policy(const char *kind, const char *request_json, uint8_t *out, size_t out_cap,
                                             size_t *out_len);

/* The identity status JSON through the output buffer. 0, 2 or -1. */
NORVALE_CORE_API int32_t norvale_core_identity_status(norvale_core_handle *h, uint8_t *out, size_t out_cap,
                                                      size_t *out_len);
/* One identity tick; resolved_ips_json is a JSON array of address texts (anything else counts
 * as none). 0 idle, 1 a new certificate, 2 a failed attempt (or one that shutdown ended or kept
 * from beginning), 3 no identity service; -1 for NULL h. */
NORVALE_CORE_API int32_t norvale_core_identity_tick(norvale_core_handle *h, const char *resolved_ips_json);
/* Offers a client certificate the host holds. 1 taken over, 0 not, -1 bad arguments. */
NORVALE_CORE_API int32_t norvale_core_identity_adopt(norvale_core_handle *h, const uint8_t *leaf_der, size_t leaf_len,
                                                     const char *serial_hint, int64_t expires_hint_unix_ms);
NORVALE_CORE_API void norvale_core_identity_note_server_rejected(norvale_core_handle *h);
/* Installs the identity callbacks: 0 installed, 1 a table was installed before (this one is
 * ignored), -1 bad arguments. */
NORVALE_CORE_API int32_t norvale_core_set_identity_delegate(norvale_core_handle *h,
                                                            const norvale_core_identity_callbacks *table,
                                                            void *user_data);

#ifdef __cplusplus
}
#endif

#endif /* NORVALE_NORVALE_H */
