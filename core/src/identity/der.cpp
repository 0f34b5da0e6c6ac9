/*
 * Implements the DER writer and readers of der.h with no shared state. The writer builds each
 * element inside out: every helper returns finished bytes that the next one wraps with tlv, so
 * csr_info and csr are nestings of concat, seq and set. The certificate reader walks views handed
 * out by read_tlv, each element's rest feeding the next read, and copies out only the serial text
 * and the SubjectPublicKeyInfo. Both time readers check and extract their digit fields and leave
 * the calendar arithmetic to civil_to_unix_ms; pem_to_der strips white space and hands the body to
 * the strict base64 decoder.
 */
#include "identity/der.h"

#include <array>
#include <charconv>

#include "fatal.h"
#include "utf8.h"

namespace norvale::identity::der {
namespace {

void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

// A view over the text's own bytes, valid only while the text lives.
std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// n ASCII decimal digits at pos; none when the text is too short or one is not a digit.
std::optional<int64_t> digits(std::string_view s, size_t pos, size_t n) {
  // Testing pos against the size first keeps size - pos from wrapping.
  if (pos > s.size() || s.size() - pos < n) return std::nullopt;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: floor_div(-1, 400) gives 0 - 1 = -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Standard alphabet, padding required; pad bits must be zero.
std::optional<Bytes> base64_decode(std::string_view s) {
  // Empty text passes every check and decodes to empty bytes.
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    size_t pad = 0;
    // Padding is looked for only in the last quad; an '=' anywhere else, or a third-position '='
    // without a fourth, reaches value() and fails.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t quad = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      // Padded positions feed zero bits, so the quad stays aligned at 24 bits.
      if (j < 4 - pad) {
        v = value(s[i + j]);
        if (v < 0) return std::nullopt;
      }
      quad = (quad << 6) | static_cast<uint32_t>(v);
    }
    // With one '=', the low two bits of the third character would fall into the dropped byte; with
    // two, the low four bits of the second. Either set nonzero rejects the text.
    if ((pad == 1 && (quad & 0xFF) != 0) || (pad == 2 && (quad & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<uint8_t>(quad >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(quad >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(quad));
  }
  return out;
}

}  // namespace

// A length below 0x80 fits in one octet; otherwise 0x80 | k is followed by k big-endian octets,
// e.g. 300 = 0x012C gives 0x82 0x01 0x2C.
Bytes tlv(uint8_t tag, std::span<const uint8_t> contents) {
  Bytes out{tag};
  const uint64_t len = contents.size();
  if (len < 0x80) {
    out.push_back(static_cast<uint8_t>(len));
  } else {
    uint8_t k = 0;
    for (uint64_t v = len; v != 0; v >>= 8) ++k;
    out.push_back(static_cast<uint8_t>(0x80 | k));
    for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  append(out, contents);
  return out;
}

Bytes seq(std::span<const uint8_t> contents) { return tlv(kSequence, contents); }
Bytes set(std::span<const uint8_t> contents) { return tlv(kSet, contents); }
Bytes ctx(uint8_t n, std::span<const uint8_t> contents) { return tlv(static_cast<uint8_t>(kContext0 + n), contents); }
Bytes utf8_string(std::string_view text) { return tlv(kUtf8String, as_bytes(text)); }
Bytes null() { return {kNull, 0x00}; }
Bytes integer_zero() { return {kInteger, 0x01, 0x00}; }

// The first content octet counts unused bits in the last byte, always zero here.
Bytes bit_string(std::span<const uint8_t> bytes) {
  Bytes contents{0x00};
  append(contents, bytes);
  return tlv(kBitString, contents);
}

// from_chars rejects an empty arc (as in "1..2"), a sign or any trailing text, and each of these
// stops the process.
Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t start = 0;
  while (true) {
    const size_t dot = std::min(dotted.find('.', start), dotted.size());
    uint64_t arc = 0;
    const char* first = dotted.data() + start;
    const char* last = dotted.data() + dot;
    const auto [ptr, ec] = std::from_chars(first, last, arc);
    if (first == last || ec != std::errc() || ptr != last) fatal("der::oid: malformed object identifier");
    arcs.push_back(arc);
    if (dot == dotted.size()) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) fatal("der::oid: an object identifier needs two arcs");
  // The first two arcs share one octet: "1.2" gives 40 * 1 + 2 = 42.
  Bytes contents{static_cast<uint8_t>((40 * arcs[0] + arcs[1]) & 0xFF)};
  // Later arcs are base 128, most significant group first, with the high bit set on all groups but
  // the last: 113549 gives 0x86 0xF7 0x0D. Ten groups hold any 64-bit arc.
  for (size_t i = 2; i < arcs.size(); ++i) {
    std::array<uint8_t, 10> groups{};
    size_t n = 0;
    uint64_t v = arcs[i];
    do {
      groups[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      contents.push_back(static_cast<uint8_t>(groups[n] | (n > 0 ? 0x80 : 0x00)));
    }
  }
  return tlv(kOid, contents);
}

Bytes subject_cn(std::string_view cn) {
  // A Name is a SEQUENCE of SETs, each holding SEQUENCEs of attribute type and value.
  return seq(set(seq(concat({oid(kOidCommonName), utf8_string(cn)}))));
}

Bytes alg_sha256_rsa() { return seq(concat({oid(kOidSha256WithRsa), null()})); }

Bytes csr_info(std::string_view cn, std::span<const uint8_t> spki) {
  // ctx(0, {}) is the empty attributes field, encoded as A0 00.
  return seq(concat({integer_zero(), subject_cn(cn), spki, ctx(0, {})}));
}

Bytes csr(std::span<const uint8_t> info, std::span<const uint8_t> signature) {
  return seq(concat({info, alg_sha256_rsa(), bit_string(signature)}));
}

std::optional<Tlv> read_tlv(std::span<const uint8_t> bytes) {
  // The tag is always the first octet; multi-octet tags are not parsed.
  if (bytes.size() < 2) return std::nullopt;
  const uint8_t first = bytes[1];
  size_t header = 2;
  uint64_t len = first;
  if (first >= 0x80) {
    const size_t k = first & 0x7F;
    // k == 0 is the indefinite form and more than four octets would pass 32 bits; both give none.
    if (k == 0 || k > 4) return std::nullopt;
    if (bytes.size() - 2 < k) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = (len << 8) | bytes[2 + i];
    header += k;
  }
  // Compared against what remains, so a length near 2^32 cannot wrap.
  if (len > bytes.size() - header) return std::nullopt;
  return Tlv{bytes[0], bytes.subspan(header, len), bytes.subspan(header + len)};
}

std::optional<ParsedCert> parse_cert(std::span<const uint8_t> der) {
  const auto cert = read_tlv(der);
  // Certificate, then tbsCertificate; both must be SEQUENCEs with more than one content byte.
  if (!cert || cert->tag != kSequence || cert->contents.size() <= 1) return std::nullopt;
  const auto tbs = read_tlv(cert->contents);
  if (!tbs || tbs->tag != kSequence || tbs->contents.size() <= 1) return std::nullopt;

  auto e = read_tlv(tbs->contents);
  if (e && e->tag == kContext0) e = read_tlv(e->rest);  // version
  if (!e || e->tag != kInteger) return std::nullopt;
  ParsedCert out;
  auto serial = e->contents;
  // Only a leading sign octet is dropped, and only when another byte follows: 00 8F gives "8f", a
  // lone 00 stays "00".
  if (serial.size() >= 2 && serial[0] == 0x00) serial = serial.subspan(1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : serial) {
    out.serial.push_back(kHex[b >> 4]);
    out.serial.push_back(kHex[b & 0x0F]);
  }

  // Both elements are skipped by length alone; their tags are not checked.
  for (int skip = 0; skip < 2; ++skip) {  // signature algorithm, issuer
    e = read_tlv(e->rest);
    if (!e) return std::nullopt;
  }
  const auto validity = read_tlv(e->rest);
  if (!validity || validity->tag != kSequence) return std::nullopt;
  const auto not_before = read_tlv(validity->contents);
  if (!not_before) return std::nullopt;
  const auto not_after = read_tlv(not_before->rest);
  if (!not_after) return std::nullopt;
  const auto when = parse_asn1_time_ms(not_after->tag, not_after->contents);
  if (!when) return std::nullopt;
  out.not_after_unix_ms = *when;

  const auto subject = read_tlv(validity->rest);
  if (!subject) return std::nullopt;
  const auto spki_at = subject->rest;
  const auto spki = read_tlv(spki_at);
  if (!spki || spki->tag != kSequence) return std::nullopt;
  // The SPKI start minus what follows it is the whole element, header included, which enroll
  // compares against the generated key.
  const auto whole = spki_at.first(spki_at.size() - spki->rest.size());
  out.spki.assign(whole.begin(), whole.end());
  return out;
}

std::optional<int64_t> parse_asn1_time_ms(uint8_t tag, std::span<const uint8_t> contents) {
  const std::string_view s = as_text(contents);
  if (!utf8::valid(s)) return std::nullopt;
  int64_t year = 0;
  size_t pos = 0;
  if (tag == kUtcTime) {
    const auto yy = digits(s, 0, 2);
    if (!yy) return std::nullopt;
    // A two-digit 49 reads as 2049 and 50 as 1950.
    year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
    pos = 2;
  } else if (tag == kGeneralizedTime) {
    const auto yyyy = digits(s, 0, 4);
    if (!yyyy) return std::nullopt;
    year = *yyyy;
    pos = 4;
  } else {
    return std::nullopt;
  }
  // More than ten characters must follow the year: MMDDHHMMSS plus at least the closing Z.
  if (s.size() - pos <= 10 || s.back() != 'Z') return std::nullopt;
  std::array<int64_t, 5> f{};  // month, day, hour, minute, second
  for (size_t i = 0; i < f.size(); ++i) {
    const auto v = digits(s, pos + 2 * i, 2);
    if (!v) return std::nullopt;
    f[i] = *v;
  }
  return civil_to_unix_ms(year, f[0], f[1], f[2], f[3], f[4]);
}

int64_t civil_to_unix_ms(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of a year.
  const int64_t y = (month == 1 || month == 2) ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - 400 * era;
  // 146097 is the number of days in 400 Gregorian years; (153 * m + 2) / 5 gives the days before
  // month m of a March-based year, and yoe / 4 - yoe / 100 adds that era's leap days.
  const int64_t days = day + 146'097 * era + (153 * floor_mod(month + 9, 12) + 2) / 5 + 365 * yoe + yoe / 4 - yoe / 100;
  // The fixed subtraction shifts the day count so that the result comes out in Unix milliseconds.
  return ((days * 24 + hour) * 60 + minute) * 60'000 + second * 1'000 - 62'162'121'600'000;
}

std::optional<Bytes> pem_to_der(std::string_view text) {
  const size_t begin = text.find("-----BEGIN");
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t line_end = text.find('\n', begin);
  if (line_end == std::string_view::npos) return std::nullopt;
  // The end marker is searched from the start of the text, so one that lies before or on the begin
  // line gives none.
  const size_t end = text.find("-----END");
  if (end == std::string_view::npos || end <= line_end) return std::nullopt;
  std::string body;
  for (auto run : utf8::split_white_space(text.substr(line_end + 1, end - line_end - 1))) body.append(run);
  return base64_decode(body);
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view text) {
  // Twenty characters guarantee that every fixed digit field and index 19 exist.
  if (text.size() < 20) return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  size_t zone = 19;
  if (text[zone] == '.') {
    ++zone;
    while (zone < text.size() && text[zone] >= '0' && text[zone] <= '9') ++zone;
  }
  // A fraction must be followed by a zone character; a bare "." with no digits is accepted.
  if (zone >= text.size()) return std::nullopt;
  int64_t offset = 0;
  const char sign = text[zone];
  if (sign == '+' || sign == '-') {
    const auto oh = digits(text, zone + 1, 2), om = digits(text, zone + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset = *oh * 3'600'000 + *om * 60'000;
    // Local time ahead of UTC means UTC is earlier: "+02:00" subtracts 7,200,000 ms.
    if (sign == '+') offset = -offset;
  } else if (sign != 'Z' && sign != 'z') {
    return std::nullopt;
  }
  return civil_to_unix_ms(*year, *month, *day, *hour, *minute, *second) + offset;
}

}  // namespace norvale::identity::der
