/*
 * Turns PEM text into DER blocks for two users: the bundled root file, read again on every call,
 * and the authority subjects, built once and kept for the process under subjects_mu. pemToDer
 * scans for marker pairs, strips Unicode white space from each body with without_whitespace, and
 * decodes the result with the platform's base64 decoder. resource_text supplies the file text and
 * gives none for a missing, oversized or non-UTF-8 file.
 */
#include "identity/pem.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/security.h"
#include "v2_constants.h"

namespace norvale::app::identity {

using platform::Bytes;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Read cap of one mebibyte for a resource file.
constexpr size_t kMaxResourceBytes = 1 << 20;

// Length of the UTF-8 white-space character at the start of `s` (the Unicode White_Space set,
// as the platform classes it), or 0.
size_t whitespace_length(std::string_view s) {
  // Requires a non-empty s; without_whitespace calls it only inside its non-empty loop.
  const auto c = static_cast<unsigned char>(s[0]);
  // The ASCII space and tab through carriage return each count as one byte.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  // Multi-byte sequences are matched whole by comparing prefixes; substr clamps at the end of s,
  // so a truncated sequence never matches.
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
      is("\xE3\x80\x80")) {
    return 3;
  }
  // Covers a run of code points that share their first two bytes by testing the third byte's range
  // instead of listing each one.
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

std::string without_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Any byte that starts no white-space sequence is copied unchanged, so other characters,
    // multi-byte ones included, pass through byte by byte. Example: "ab c\n" becomes "abc".
    if (const size_t n = whitespace_length(s)) {
      s.remove_prefix(n);
      continue;
    }
    out.push_back(s[0]);
    s.remove_prefix(1);
  }
  return out;
}

// A resource of type "crt" as UTF-8 text; none when missing, too large or not UTF-8.
std::optional<std::string> resource_text(const platform::AppEnvironment& bundle, std::string_view name) {
  auto text = platform::read_file(bundle.resources / (std::string(name) + ".crt"), kMaxResourceBytes);
  if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::mutex subjects_mu;
std::optional<std::vector<Bytes>> subjects;  // guarded by subjects_mu

}  // namespace

std::vector<Bytes> pemToDer(std::string_view text) {
  std::vector<Bytes> result;
  std::string_view rest = text;
  while (true) {
    // Each pass searches what is left of the text. END is looked for only after the BEGIN marker,
    // so a stray END before it is ignored.
    const size_t begin = rest.find(kBegin);
    if (begin == std::string_view::npos) break;
    const size_t body_start = begin + kBegin.size();
    const size_t end = rest.find(kEnd, body_start);
    // A BEGIN with no END after it ends the scan, and the text after it is dropped.
    if (end == std::string_view::npos) break;
    // A body that fails to decode is skipped, but the scan still moves past its END.
    if (auto der = platform::base64_decode(without_whitespace(rest.substr(body_start, end - body_start)))) {
      result.push_back(std::move(*der));
    }
    rest.remove_prefix(end + kEnd.size());
  }
  return result;
}

std::vector<Bytes> bundledRootCADer(const platform::AppEnvironment& bundle) {
  // No caching here, so a changed resource takes effect on the next call.
  const auto text = resource_text(bundle, V2Constants::Certs::rootCAResource);
  return text ? pemToDer(*text) : std::vector<Bytes>{};
}

std::vector<Bytes> resourceAuthoritySubjects(const platform::AppEnvironment& bundle) {
  std::lock_guard lock(subjects_mu);
  // Built once: the first caller's bundle decides the list, and later calls with another bundle
  // get the same list.
  if (!subjects) {
    std::vector<Bytes> built;
    for (std::string_view name : {V2Constants::Certs::clientCAResource, V2Constants::Certs::rootCAResource}) {
      const auto text = resource_text(bundle, name);
      // A missing or unreadable file is skipped, and the next file is still read.
      if (!text) continue;
      for (const Bytes& der : pemToDer(*text)) {
        const platform::CertificateRef cert = platform::Certificate::create_with_data(der);
        if (!cert) continue;
        // Certificates that fail to parse, or give no normalized subject, are left out without
        // notice.
        if (auto subject = cert->normalized_subject_sequence()) built.push_back(std::move(*subject));
      }
    }
    subjects = std::move(built);
  }
  // Returns a copy, so the caller's vector needs no lock after the return.
  return *subjects;
}

void resetResourceAuthoritySubjectsForTesting() {
  std::lock_guard lock(subjects_mu);
  // Resetting to none rather than to an empty vector is what forces a rebuild, since an empty
  // list, once built, stays cached as empty.
  subjects.reset();
}

}  // namespace norvale::app::identity
