/*
 * Wraps libcurl's URL parser. parse() gives the text to a fresh libcurl handle, reads back the
 * normalized URL, scheme, host and port, and stores them as strings beside the handle, which Free
 * releases with curl_url_cleanup. A copy duplicates the handle with curl_url_dup, so each Url owns
 * its own, and copy assignment builds a temporary copy and moves it in.
 */
#include "platform/url.h"

#include <curl/curl.h>

#include <charconv>

namespace norvale::app::platform {

namespace {

// A part of the URL as libcurl gives it; none when the URL lacks it.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  // curl_url_get allocates the string it returns, so it is copied into a std::string and then
  // released with curl_free rather than delete.
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A–Z change, so a UTF-8 byte at 0x80 or above is kept; "ExAmple.COM" becomes
    // "example.com".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Url::Free::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

std::optional<Url> Url::parse(std::string_view text) {
  // libcurl reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Url url;
  url.handle_.reset(curl_url());
  // curl_url() returns null when it cannot allocate a handle.
  if (!url.handle_) return std::nullopt;
  // The string_view need not end in a NUL, and curl_url_set reads up to one, so a terminated copy
  // is passed.
  const std::string copy(text);
  if (curl_url_set(url.handle_.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> whole = part(url.handle_.get(), CURLUPART_URL);
  std::optional<std::string> scheme = part(url.handle_.get(), CURLUPART_SCHEME);
  // The whole URL and the scheme are required, while a missing host becomes the empty string
  // below.
  if (!whole || !scheme) return std::nullopt;
  url.text_ = std::move(*whole);
  url.scheme_ = ascii_lower(*scheme);
  url.host_ = ascii_lower(part(url.handle_.get(), CURLUPART_HOST).value_or(""));
  if (std::optional<std::string> port = part(url.handle_.get(), CURLUPART_PORT)) {
    uint16_t value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The port must be entirely digits that fit in 16 bits: "8443" gives 8443, while "70000" is
    // out of range, so the whole parse gives nothing.
    if (ec != std::errc() || end != port->data() + port->size()) return std::nullopt;
    url.port_ = value;
  }
  return url;
}

Url::Url(const Url& other)
    : handle_(curl_url_dup(other.handle_.get())),
      text_(other.text_),
      scheme_(other.scheme_),
      host_(other.host_),
      port_(other.port_) {
  // A failed duplicate throws bad_alloc, so a copy never exists without a handle.
  if (!handle_) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
  // The copy is built before *this changes, so if it throws, this object is left as it was.
  if (this != &other) *this = Url(other);
  return *this;
}

Url::~Url() = default;

}  // namespace norvale::app::platform
