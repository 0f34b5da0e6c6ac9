// Url: one parsed absolute URL, by libcurl's parser — the parser the HTTPS session uses to fetch.
// A component that decides something about a URL (which host it names, whether it is https)
// and then fetches it hands the same Url to the session, so the check and the fetch cannot read
// the text differently.
//
// parse() takes an absolute URL with a scheme libcurl knows; text with spaces, control
// characters or a NUL, a relative reference and an unknown scheme give nothing. The scheme and
// the host are kept in lower case (ASCII letters only; the host as libcurl gives it, an IPv6
// literal in brackets).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;

namespace norvale::app::platform {

class Url {
 public:
  static std::optional<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  // libcurl's normalized form of the whole URL.
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Empty when the URL has none.
  const std::string& host() const { return host_; }
  // The port written in the URL, if any.
  std::optional<uint16_t> port() const { return port_; }
  bool is_https() const { return scheme_ == "https"; }

  // libcurl's handle, for the HTTPS session only (it hands curl a copy).
  Curl_URL* native() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  Url() = default;
  std::unique_ptr<Curl_URL, Free> handle_;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<uint16_t> port_;
};

// ASCII letters in lower case; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace norvale::app::platform
