// The ngtcp2 glue every QUIC endpoint here sets up alike: the clock ngtcp2 is given, GnuTLS
// as the random source, the callbacks ngtcp2's GnuTLS crypto helpers provide, fresh connection
// ids, and the CONNECTION_CLOSE error of an application close.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norvale::quic {

enum class Side : uint8_t { Client, Server };

// Steady-clock nanoseconds: the timestamps handed to ngtcp2.
uint64_t now_ns();
// Random bytes from GnuTLS; false when it has none.
bool random_bytes(uint8_t* out, size_t len);
// The callbacks the crypto helpers provide for the side, and `rand`; the caller sets the rest.
ngtcp2_callbacks crypto_callbacks(Side side);
// A new random connection id of `len` bytes and its stateless reset token, as
// get_new_connection_id asks; false when the id is too long or random bytes are missing.
bool fill_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t len);
// The error of a close with the application code; it points into `reason`, which must outlive it.
ngtcp2_connection_close_error application_close(uint64_t code, std::string_view reason);

}  // namespace norvale::quic
