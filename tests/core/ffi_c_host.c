/*
 * A host written in C that runs the core through libnorvale.so alone: it creates a core whose
 * resolver is the plain DNS server given as its argument ("127.0.0.1:PORT"), reports a network
 * path, hands it one tunnel query packet for TUNNEL_NAME and reads the reply packet that
 * write_packet brings, resolves RESOLVE_NAME through norvale_core_resolve, then shuts the core
 * down and frees it. It prints one line per step and exits 0 only when every step worked.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "norvale/norvale.h"

#define TUNNEL_NAME "tunnel.c-host.test"
#define RESOLVE_NAME "resolve.c-host.test"
#define TUNNEL_ID 0x4321
#define RESOLVE_ID 0x5678
#define WAIT_SECONDS 20 /* a guard against hanging, not a timing check */

/* State that the callbacks fill from the core's threads while holding mu; cv wakes wait_until
   whenever write_packet or resolved has stored something. */
struct host {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  uint8_t packet[1500];
  size_t packet_len; /* 0 until write_packet brought a packet */
  uint8_t answer[1500];
  size_t answer_len;
  /* Counts calls of resolved, so have_answer holds even when the answer was NULL or too long to
     copy and answer_len stayed 0. */
  int answered;
  /* Counts only texts that begin with the kind key, the first key that event_json writes. */
  int events;
};

static void write_packet(void *user_data, const uint8_t *packet, size_t len) {
  struct host *h = user_data;
  pthread_mutex_lock(&h->mu);
  /* Keeps only the first packet that fits. Later packets cannot overwrite the one that main
     describes after its wait. */
  if (h->packet_len == 0 && len > 0 && len <= sizeof h->packet) {
    memcpy(h->packet, packet, len);
    h->packet_len = len;
  }
  /* The broadcast also happens when a packet is dropped; waiters check have_packet again and keep
     waiting. */
  pthread_cond_broadcast(&h->cv);
  pthread_mutex_unlock(&h->mu);
}

static void emit_event(void *user_data, const char *event_json) {
  struct host *h = user_data;
  pthread_mutex_lock(&h->mu);
  /* Compares only the first 8 bytes, so an event counts whatever its kind and payload. */
  if (strncmp(event_json, "{\"kind\":", 8) == 0) h->events++;
  pthread_mutex_unlock(&h->mu);
}

/* A return of 1 is the load protocol's "nothing stored" answer, so the core starts with no
   persisted state and makes no retry. */
static int32_t load(void *user_data, const char *key, uint8_t *buffer, size_t capacity, size_t *length) {
  (void)user_data, (void)key, (void)buffer, (void)capacity, (void)length;
  return 1; /* nothing stored */
}

static void resolved(void *user_data, const uint8_t *answer, size_t answer_len) {
  struct host *h = user_data;
  pthread_mutex_lock(&h->mu);
  /* A NULL answer, or one longer than the 1500-byte buffer, is not copied, but it still counts as
     answered below. */
  if (answer != NULL && answer_len <= sizeof h->answer) {
    memcpy(h->answer, answer, answer_len);
    h->answer_len = answer_len;
  }
  h->answered++;
  pthread_cond_broadcast(&h->cv);
  pthread_mutex_unlock(&h->mu);
}

static int have_packet(const struct host *h) { return h->packet_len != 0; }
static int have_answer(const struct host *h) { return h->answered != 0; }

/* Waits until ready(h) holds; 0 when the guard ran out first. */
static int wait_until(struct host *h, int (*ready)(const struct host *)) {
  struct timespec until;
  /* pthread_cond_timedwait takes an absolute deadline on the condition variable's clock, which is
     CLOCK_REALTIME by default, so the deadline is the current time plus WAIT_SECONDS. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += WAIT_SECONDS;
  int ok = 1;
  pthread_mutex_lock(&h->mu);
  while (ok && !ready(h)) ok = pthread_cond_timedwait(&h->cv, &h->mu, &until) == 0 || ready(h);
  pthread_mutex_unlock(&h->mu);
  return ok;
}

/* Writes a DNS query for an A record of the given name. For example, "a.bc" becomes the labels 1
   'a' 2 'b' 'c' 0. The output takes 12 + strlen(name) + 6 bytes, well inside the 300-byte dns
   buffer for the names used here. */
static size_t dns_query(uint8_t *out, uint16_t id, const char *name) {
  size_t n = 0;
  /* The id is written big-endian, then flags 0x0100 with recursion desired, then QDCOUNT 1 and
     zero answer, authority and additional counts. */
  const uint8_t header[12] = {id >> 8, id & 0xFF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(out, header, sizeof header);
  n = sizeof header;
  while (*name) {
    const char *dot = strchr(name, '.');
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    out[n++] = (uint8_t)len;
    memcpy(out + n, name, len);
    n += len;
    /* Steps past the label and its dot; the last label has no dot, so name then reaches its
       terminating NUL. */
    name += len + (dot ? 1 : 0);
  }
  out[n++] = 0;
  out[n++] = 0, out[n++] = 1; /* A */
  out[n++] = 0, out[n++] = 1; /* IN */
  return n;
}

/* Adds big-endian 16-bit words into sum for the Internet checksum. An odd final byte counts as the
   high byte of a word padded with zero. */
static uint32_t sum16(const uint8_t *b, size_t len, uint32_t sum) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t)(b[i] << 8 | b[i + 1]);
  if (len % 2) sum += (uint32_t)b[len - 1] << 8;
  return sum;
}

/* Carries above bit 15 are folded back in before the result is complemented. For example, 0x1FFFE
   folds to 0xFFFE + 1 = 0xFFFF, and the complement is 0x0000. */
static uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

/* An IPv4 UDP packet from 10.0.0.2:40000 to the tunnel's DNS address 10.255.255.254:53. */
static size_t tunnel_packet(uint8_t *out, const uint8_t *dns, size_t dns_len) {
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 255, 255, 254};
  const size_t udp_len = 8 + dns_len, total = 20 + udp_len;
  /* Zeroing the 20-byte IPv4 header and the 8-byte UDP header leaves the id, flags, fragment
     offset and both checksum fields at 0 while the sums are taken. */
  memset(out, 0, 28);
  /* Version 4 with a header length of 5 words, so there are no options and the UDP header starts
     at offset 20. */
  out[0] = 0x45;
  out[2] = (uint8_t)(total >> 8), out[3] = (uint8_t)total;
  /* TTL 64 and protocol 17, which is UDP. */
  out[8] = 64, out[9] = 17;
  memcpy(out + 12, src, 4);
  memcpy(out + 16, dst, 4);
  /* The header checksum is taken over the header with its checksum field still zero, then written
     into bytes 10 and 11. */
  uint16_t ip_sum = fold(sum16(out, 20, 0));
  out[10] = (uint8_t)(ip_sum >> 8), out[11] = (uint8_t)ip_sum;
  uint8_t *udp = out + 20;
  udp[0] = 40000 >> 8, udp[1] = 40000 & 0xFF, udp[2] = 0, udp[3] = 53;
  udp[4] = (uint8_t)(udp_len >> 8), udp[5] = (uint8_t)udp_len;
  memcpy(udp + 8, dns, dns_len);
  /* The UDP checksum also covers a pseudo header: the source and destination addresses, protocol
     17 and the UDP length. */
  uint32_t pseudo = sum16(src, 4, 0);
  pseudo = sum16(dst, 4, pseudo) + 17 + (uint32_t)udp_len;
  uint16_t udp_sum = fold(sum16(udp, udp_len, pseudo));
  /* In IPv4 a UDP checksum of 0 means no checksum, so a computed zero is sent as 0xFFFF. */
  if (udp_sum == 0) udp_sum = 0xFFFF;
  udp[6] = (uint8_t)(udp_sum >> 8), udp[7] = (uint8_t)udp_sum;
  return total;
}

/* "id=0x4321 rcode=0 a=192.0.2.7" for a reply holding one A record after one question. */
static void describe(const uint8_t *m, size_t len, char *out, size_t cap) {
  if (len < 12) {
    snprintf(out, cap, "short reply");
    return;
  }
  /* Walks the question name by its label length bytes to the root label. The 5 bytes added below
     then skip that root byte, QTYPE and QCLASS. */
  size_t at = 12;
  while (at < len && m[at] != 0) at += 1u + m[at];
  at += 5; /* root label, type, class */
  char a[32] = "none";
  /* Reads the first answer only when the low byte of ANCOUNT is at least 1 and 16 bytes remain.
     These assume a 2-byte name pointer: TYPE 1 (A) at offsets 2–3, RDLENGTH low byte 4 at offset
     11, and the address at offsets 12–15. */
  if (m[7] >= 1 && at + 16 <= len && m[at + 2] == 0 && m[at + 3] == 1 && m[at + 11] == 4) {
    snprintf(a, sizeof a, "%u.%u.%u.%u", m[at + 12], m[at + 13], m[at + 14], m[at + 15]);
  }
  /* RCODE is the low 4 bits of the fourth header byte. */
  snprintf(out, cap, "id=0x%04x rcode=%u a=%s", m[0] << 8 | m[1], m[3] & 0x0F, a);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ffi_c_host ADDRESS:PORT\n");
    return 2;
  }
  printf("abi %d\n", (int)norvale_core_abi_version());

  /* Static storage keeps h alive for any callback the core still makes until it is freed, and it
     lets the pthread initializer macros be used. */
  static struct host h = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {0}, 0, {0}, 0, 0, 0};
  norvale_core_callbacks callbacks;
  /* Zeroing the table leaves every callback not set below as NULL, which the core treats as an
     absent callback. */
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.write_packet = write_packet;
  callbacks.emit_event = emit_event;
  callbacks.load = load;

  char config[512];
  /* The test server is the only anycast server; the certificate and persist_dir are left empty. */
  snprintf(config, sizeof config,
           "{\"anycast_servers\":[\"%s\"],\"discovery_domain\":\"resolver.test\",\"client_cert_der\":\"\","
           "\"persist_dir\":\"\",\"platform\":\"windows\"}",
           argv[1]);
  norvale_core_handle *core = norvale_core_new(config, &callbacks, &h);
  if (core == NULL) {
    printf("no core\n");
    return 1;
  }
  char path[512];
  snprintf(path, sizeof path,
           "{\"network_id\":\"c-host\",\"satisfied\":true,\"validated\":true,\"captive_portal\":false,"
           "\"expensive\":false,\"constrained\":false,\"interface_signature\":\"lo\",\"dns_servers\":[\"%s\"]}",
           argv[1]);
  /* The path also names the test server as the network's DNS server. */
  norvale_core_on_path_update(core, path);

  int ok = 1;
  uint8_t dns[300], packet[1500];
  size_t dns_len = dns_query(dns, TUNNEL_ID, TUNNEL_NAME);
  /* The reply to this query packet comes back asynchronously through write_packet, not as a return
     value. */
  norvale_core_submit_packet(core, packet, tunnel_packet(packet, dns, dns_len));
  char text[128];
  /* 28 is the 20-byte IPv4 header plus the 8-byte UDP header; the reply's DNS message starts after
     them. */
  if (wait_until(&h, have_packet) && h.packet_len > 28) {
    describe(h.packet + 28, h.packet_len - 28, text, sizeof text);
    /* Prints the reply's source address (bytes 12–15) and source port (bytes 20–21), which the
       shared-library test expects to be the tunnel's DNS address and port 53. */
    printf("tunnel reply from %u.%u.%u.%u:%u: %s\n", h.packet[12], h.packet[13], h.packet[14], h.packet[15],
           h.packet[20] << 8 | h.packet[21], text);
  } else {
    printf("tunnel reply: none\n");
    ok = 0;
  }

  dns_len = dns_query(dns, RESOLVE_ID, RESOLVE_NAME);
  /* The answer arrives through resolved with h as user data, on whichever thread the core calls it
     from. */
  norvale_core_resolve(core, dns, dns_len, resolved, &h);
  if (wait_until(&h, have_answer)) {
    describe(h.answer, h.answer_len, text, sizeof text);
    printf("resolve reply: %s\n", text);
  } else {
    printf("resolve reply: none\n");
    ok = 0;
  }

  /* Shutdown comes before free. events is then read under mu, because emit_event may have run on
     the core's threads. */
  norvale_core_shutdown(core);
  norvale_core_free(core);
  pthread_mutex_lock(&h.mu);
  printf("events %s\n", h.events > 0 ? "seen" : "none");
  pthread_mutex_unlock(&h.mu);
  printf("done\n");
  return ok ? 0 : 1;
}
