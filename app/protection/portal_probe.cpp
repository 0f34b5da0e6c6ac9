/*
 * Parses a raw HTTP reply into status, Location and body, judges it as no portal, portal or
 * unknown, and runs one probe over TCP. run builds the request text and starts a thread that
 * connects, reads, parses and classifies, then posts the verdict to the probe's serial queue,
 * where finish delivers it. A timer posted on the same queue delivers unknown if the thread is
 * late. The shared State's done flag, touched only on that queue, lets whichever finish runs first
 * win. classify tries the marker, then a redirect's Location, then a meta refresh, then a script
 * assignment, and judgeCandidate decides each URL candidate.
 */
#include "protection/portal_probe.h"

#include <algorithm>
#include <vector>

#include "platform/url.h"

namespace norvale::app::protection {

namespace {

// White space of a trim: space, tab and the no-break space (Latin-1 0xA0).
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\xA0'; }
// Line breaks: line feed, line and form feed, carriage return and next line (Latin-1 0x85).
bool isNewline(char c) { return c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x85'; }
bool isWhitespace(char c) { return isBlank(c) || isNewline(c); }
// The white space of the script pattern: tab, line feed, form feed, carriage return and the
// space separators (space, no-break space).
bool isPatternSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\xA0';
}
bool isQuote(char c) { return c == '"' || c == '\''; }

// Strips characters matching drop from both ends; the caller's predicate decides which kind of
// white space counts.
std::string_view trimmed(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // At most 18 digits keeps value * 10 + digit below the int64 limit (at most 10^18 − 1), so no
  // overflow check is needed; a lone sign is rejected as empty.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

PortalProbeVerdict judgeCandidate(std::string_view candidate, std::string_view probeURL,
                                  std::string_view vendorDomain) {
  // The candidate may be relative; it is resolved against the probe URL, which must have a scheme
  // to serve as a base.
  const std::optional<UrlReference> reference = UrlReference::parse(candidate);
  const std::optional<UrlReference> base = UrlReference::parse(probeURL);
  if (!reference || !base || !base->scheme) return PortalProbeVerdict::unknown();
  const UrlReference target = reference->resolvedAgainst(*base);
  const std::optional<std::string> rawHost = target.host();
  const std::string scheme = platform::ascii_lower(target.scheme.value_or(""));
  if (!rawHost || (scheme != "http" && scheme != "https")) return PortalProbeVerdict::unknown();
  // The host is lower-cased, trimmed and stripped of one trailing dot, so "Portal.Example."
  // compares as "portal.example".
  std::string host = platform::ascii_lower(trimmed(*rawHost, isWhitespace));
  if (host.ends_with('.')) host.pop_back();
  // A host containing '/' cannot be a real host, so the verdict stays unknown.
  if (host.empty() || host.find('/') != std::string::npos) return PortalProbeVerdict::unknown();
  const std::string probeHost = platform::ascii_lower(base->host().value_or(""));
  const std::string vendor = platform::ascii_lower(vendorDomain);
  // Suffix matches need the leading dot: with vendor "example.com", "cdn.example.com" is no
  // portal, but "badexample.com" is judged a portal.
  if (host == probeHost || host == vendor || host.ends_with("." + vendor)) return PortalProbeVerdict::noPortal();
  // An absolute candidate is kept as written; a relative one is replaced by its resolved text, so
  // the verdict URL is always absolute.
  return PortalProbeVerdict::portal(reference->scheme ? std::string(candidate) : target.text(), host);
}

}  // namespace

// ---- parsing and judging ----

std::optional<ProbeResponse> PortalProbe::parseResponse(std::string_view text) {
  std::string_view head = text;
  std::optional<std::string> body;
  // A CRLF blank line is looked for first, then a bare LF one; without either, the whole text is
  // the head and body stays none.
  if (const size_t crlf = text.find("\r\n\r\n"); crlf != std::string_view::npos) {
    head = text.substr(0, crlf);
    body = std::string(text.substr(crlf + 4));
  } else if (const size_t lf = text.find("\n\n"); lf != std::string_view::npos) {
    head = text.substr(0, lf);
    body = std::string(text.substr(lf + 2));
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  // i == head.size() closes the last line. CR counts as a newline too, so "\r\n" leaves an empty
  // line between header lines, which the header loop skips for lacking a colon.
  for (size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || isNewline(head[i])) {
      lines.push_back(head.substr(start, i - start));
      start = i + 1;
    }
  }
  if (lines.empty()) return std::nullopt;
  // The status line: at most three space-separated parts, empty ones dropped.
  std::vector<std::string_view> parts;
  std::string_view rest = lines.front();
  // Stops after two parts, so the reason phrase is never split: "HTTP/1.1  302 Found" gives
  // "HTTP/1.1" and "302".
  while (!rest.empty() && parts.size() < 2) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t space = rest.find(' ');
    parts.push_back(rest.substr(0, space));
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
  }
  // A bare "HTTP/1.1", or a status such as "abc" that does not parse as a decimal, gives none.
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/")) return std::nullopt;
  const std::optional<int64_t> status = decimal(parts[1]);
  if (!status) return std::nullopt;
  ProbeResponse response;
  response.status = *status;
  response.body = std::move(body);
  // Header lines start after the status line; the first Location header wins, its name matched
  // without regard to case.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (platform::ascii_lower(trimmed(lines[i].substr(0, colon), isBlank)) != "location") continue;
    response.location = std::string(trimmed(lines[i].substr(colon + 1), isBlank));
    break;
  }
  return response;
}

std::optional<std::string> PortalProbe::metaRefreshURL(std::string_view body) {
  const std::string lower = platform::ascii_lower(body);
  size_t from = 0;
  for (;;) {
    const size_t at = lower.find("<meta", from);
    if (at == std::string::npos) return std::nullopt;
    // Only metaTagWindow (1,024) characters from "<meta" are searched for '>', so an unclosed or
    // huge tag is cut there instead of scanning the rest of the body.
    const size_t windowEnd = std::min(lower.size(), at + metaTagWindow);
    const size_t close = std::string_view(lower).substr(0, windowEnd).find('>', at);
    const size_t tagEnd = close == std::string::npos ? windowEnd : close;
    const std::string_view tag = std::string_view(lower).substr(at, tagEnd - at);
    if (tag.find("http-equiv") != std::string_view::npos && tag.find("refresh") != std::string_view::npos) {
      if (const size_t url = tag.find("url="); url != std::string_view::npos) {
        std::string_view value = trimmed(tag.substr(url + 4), [](char c) { return isQuote(c) || c == ' '; });
        const auto cut = std::find_if(value.begin(), value.end(),
                                      [](char c) { return isQuote(c) || c == '>' || isWhitespace(c); });
        value = value.substr(0, static_cast<size_t>(cut - value.begin()));
        if (!value.empty()) return std::string(value);
      }
    }
    // Moves past this tag, or at least one character, so the loop always advances and ends once no
    // "<meta" remains.
    from = std::max(tagEnd, at + 1);
  }
}

std::optional<std::string> PortalProbe::scriptLocationURL(std::string_view body) {
  // The pattern (?i)(?:window\.)?location(?:\.href)?\s*=\s*["']([^"']+)["'], scanned by hand:
  // every match starts at an occurrence of "location" (an optional "window." only moves its
  // start back), so the occurrences are tried from the left.
  const std::string lower = platform::ascii_lower(body);
  constexpr std::string_view word = "location";
  // Each search restarts at at + 1, so overlapping occurrences are still tried.
  for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    size_t i = at + word.size();
    if (std::string_view(lower).substr(i).starts_with(".href")) i += 5;
    while (i < lower.size() && isPatternSpace(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && isPatternSpace(lower[i])) ++i;
    if (i >= lower.size() || !isQuote(lower[i])) continue;
    const size_t start = i + 1;
    const size_t end = lower.find_first_of("\"'", start);
    if (end == std::string::npos) return std::nullopt;  // no quote left: no later match either
    // Empty quotes cannot match the one-or-more part of the pattern, so the search goes on to the
    // next occurrence.
    if (end == start) continue;
    // Indices found in the lower-cased copy slice the original body, so the URL keeps the case it
    // was written in.
    return std::string(body.substr(start, end - start));
  }
  return std::nullopt;
}

PortalProbeVerdict PortalProbe::classify(const ProbeResponse& response, std::string_view probeURL,
                                         std::string_view vendorDomain) {
  // The marker counts only with status 200 and a body; a 200 page without it falls through to the
  // body scans below.
  if (response.status == 200 && response.body && response.body->find(marker) != std::string::npos) {
    return PortalProbeVerdict::noPortal();
  }
  // A 3xx with a non-blank Location is judged on that header alone; a 3xx without one goes on to
  // the body.
  if (response.status >= 300 && response.status <= 399 && response.location &&
      !trimmed(*response.location, isBlank).empty()) {
    return judgeCandidate(*response.location, probeURL, vendorDomain);
  }
  if (!response.body || response.body->empty()) return PortalProbeVerdict::unknown();
  if (const auto refresh = metaRefreshURL(*response.body)) return judgeCandidate(*refresh, probeURL, vendorDomain);
  if (const auto script = scriptLocationURL(*response.body)) return judgeCandidate(*script, probeURL, vendorDomain);
  return PortalProbeVerdict::unknown();
}

std::string PortalProbe::requestText(const UrlReference& url) {
  // A request line needs a path, so an empty one becomes "/".
  const std::string path = url.path.empty() ? "/" : url.path;
  return "GET " + path + " HTTP/1.1\r\nHost: " + url.host().value_or("") +
         "\r\nAccept: text/html,text/plain\r\n"
         "User-Agent: Norvale-probe\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

// ---- one probe ----

struct PortalProbe::State {
  Completion completion;
  platform::TcpClient client;
  bool done = false;  // on the probe's queue only
};

PortalProbe::PortalProbe(std::shared_ptr<const platform::Clocks> clocks)
    : queue_(std::string(queueLabel), std::move(clocks)), state_(std::make_shared<State>()) {}

// The I/O thread holds a reference to queue_, so it must be joined here, while queue_ still
// exists.
PortalProbe::~PortalProbe() {
  state_->client.cancel();
  if (io_.joinable()) io_.join();
}

void PortalProbe::finish(const std::shared_ptr<State>& state, PortalProbeVerdict verdict) {
  // Both the timer and the I/O thread post a finish; the first one to run delivers the verdict,
  // and the later one returns here.
  if (state->done) return;
  state->done = true;
  // When the timer wins, cancelling the client ends the exchange that is still running.
  state->client.cancel();
  state->completion(std::move(verdict));
}

std::unique_ptr<PortalProbe> PortalProbe::run(std::string_view url, platform::Nanos timeout, std::string vendorDomain,
                                              std::shared_ptr<const platform::Clocks> clocks, Completion completion) {
  const std::optional<UrlReference> parsed = UrlReference::parse(url);
  const std::optional<std::string> host = parsed ? parsed->host() : std::nullopt;
  const std::optional<std::string> portText = parsed ? parsed->portText() : std::nullopt;
  // Missing or empty port text means port 80; port text that does not parse gives no port, and the
  // URL is rejected below.
  const std::optional<uint16_t> port =
      portText && !portText->empty() ? parsed->port() : std::optional<uint16_t>(80);
  if (!parsed || !parsed->scheme || !host || host->empty() || !port) {
    completion(PortalProbeVerdict::unknown());
    return nullptr;
  }
  std::unique_ptr<PortalProbe> probe(new PortalProbe(std::move(clocks)));
  const std::shared_ptr<State> state = probe->state_;
  state->completion = std::move(completion);
  platform::SerialQueue& queue = probe->queue_;
  // The timer and the thread both capture the State by shared pointer, which keeps it alive for
  // whichever finish runs last.
  queue.post_after(timeout, [state] { finish(state, PortalProbeVerdict::unknown()); });
  probe->io_ = std::thread([state, &queue, host = *host, port = *port, request = requestText(*parsed),
                            probeURL = std::string(url), vendorDomain = std::move(vendorDomain)] {
    PortalProbeVerdict verdict = PortalProbeVerdict::unknown();
    // A falsy result from connect and sendAll means success here; on any failure nothing is read
    // and the verdict stays unknown.
    if (!state->client.connect(host, port) && !state->client.sendAll(request)) {
      std::string buffer;  // Latin-1: a character per byte
      for (;;) {
        const platform::TcpClient::ReadResult read = state->client.read(maximumRead);
        // Each chunk is appended before the stop checks, so data that arrives with an error or
        // completion is kept; the buffer can pass stopReadingAt by up to one read.
        buffer.append(read.data.begin(), read.data.end());
        if (read.error || read.complete || buffer.size() >= stopReadingAt) break;
      }
      // A reply that does not parse as HTTP leaves the verdict unknown.
      if (const std::optional<ProbeResponse> response = parseResponse(buffer)) {
        verdict = classify(*response, probeURL, vendorDomain);
      }
    }
    // Posting makes finish, and so the completion, run only on the queue, where done is read and
    // written.
    queue.post([state, verdict = std::move(verdict)] { finish(state, verdict); });
  });
  return probe;
}

}  // namespace norvale::app::protection
