/*
 * Runs an nghttpx process as the TLS front end on a loopback port, proxying to an in-process
 * HTTP/1.1 backend that answers POST /dns-query from a DnsTable and records every request. The
 * constructor writes the key, the certificates and an optional client CA file into a fresh
 * temporary directory, starts the backend, then spawns nghttpx pointed at it. Impl holds the
 * shared state: the acceptor thread and one worker per connection share open_fds, workers and
 * requests under mu, while stop and an eventfd end them. Destruction stops nghttpx before the
 * backend and then removes the directory.
 */
#include "support/nghttpx_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/pem_convert.h"

namespace norvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits on a request's head (request line plus header lines, CRLFs not counted) of 16 KiB and on
// its body of 1 MiB, whether the body is sized by Content-Length or by chunks.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 1 << 20;

// A non-empty NGHTTPX variable wins even if it names no executable; otherwise the first executable
// among the usual install paths is used, and the result is empty when there is none.
std::string nghttpx_path() {
  if (const char* env = std::getenv("NGHTTPX"); env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx", "/usr/local/bin/nghttpx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// The unsigned char cast keeps bytes above 127 from reaching tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs from both ends, the whitespace allowed around HTTP header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A loopback TCP listener on an ephemeral port.
int listen_loopback(uint16_t& port) {
  // Binding port 0 lets the kernel choose, and getsockname reads the chosen port back; on any
  // failure the socket is closed, -1 is returned and port is left as it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Buffered reads of one HTTP/1.1 connection, each bounded.
class Reader {
 public:
  // Unread bytes live in buf_ from pos_ on; the consumed prefix is dropped only when fill needs
  // more data.
  explicit Reader(int fd) : fd_(fd) {}

  // The next line without its CRLF; nothing at EOF, on error or past max bytes.
  std::optional<std::string> line(size_t max) {
    while (true) {
      const size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        // A complete line longer than max still fails: with max 64, a 70-byte line gives nothing.
        if (eol - pos_ > max) return std::nullopt;
        std::string out = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return out;
      }
      // While no CRLF has arrived, it gives up once the pending bytes exceed max, which bounds the
      // buffer at about max plus one recv.
      if (buf_.size() - pos_ > max || !fill()) return std::nullopt;
    }
  }

  // Appends exactly n bytes to out, reading more as needed; on EOF or error it returns false and
  // leaves out unchanged.
  bool take(size_t n, Bytes& out) {
    while (buf_.size() - pos_ < n) {
      if (!fill()) return false;
    }
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

 private:
  // Compacts away the consumed prefix before each recv; a recv of 0 (peer closed) or an error
  // returns false.
  bool fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Accepts only digits, with no sign or whitespace; max_digits keeps the value in range (9 decimal
// digits stay below 10^9, 8 hex digits below 2^32). For example "1a" in base 16 is 26, and in base
// 10 it is rejected.
std::optional<size_t> parse_size(std::string_view s, int base, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  size_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  return v;
}

bool listening(uint16_t port) {
  // Local address 127.0.0.1:port in state LISTEN, as /proc/net/tcp writes it.
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

// Creates or truncates the file (mode applies only when it is created), retries partial writes,
// and throws if the file cannot be opened or ends up short.
void write_file(const fs::path& path, const std::string& data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("nghttpx harness: cannot write " + path.string());
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (off != data.size()) throw std::runtime_error("nghttpx harness: short write " + path.string());
}

// A missing file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

bool nghttpx_available() { return !nghttpx_path().empty(); }

struct NghttpxHarness::Impl {
  DnsTable table;
  fs::path dir;
  pid_t pid = -1;
  uint16_t port = 0;

  // The HTTP/1.1 backend.
  int backend_fd = -1;
  uint16_t backend_port = 0;
  // An eventfd that wakes the acceptor's blocking poll so that stop_backend can end it.
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::vector<std::thread> workers;
  // Sockets of live connections; stop shuts them down so that workers blocked in recv return.
  std::vector<int> open_fds;
  std::vector<BackendRequest> requests;

  // The listening descriptors are closed only after stop_backend has joined the acceptor that
  // polls them.
  ~Impl() {
    stop_nghttpx();
    stop_backend();
    if (backend_fd >= 0) ::close(backend_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  // The eventfd is non-blocking, so the stop write never blocks; if either descriptor fails this
  // throws, and the one that did open stays in its field for ~Impl to close.
  void start_backend() {
    backend_fd = listen_loopback(backend_port);
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (backend_fd < 0 || wake_fd < 0) throw std::runtime_error("nghttpx harness: backend");
    acceptor = std::thread([this] { accept_loop(); });
  }

  // Returns at once if the backend never started. Order matters: set stop, wake the acceptor, and
  // join it so no worker can be added; then shut down the open sockets and join the workers
  // outside the lock, since each worker takes mu on its way out.
  void stop_backend() {
    if (!acceptor.joinable()) return;
    stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    acceptor.join();
    std::vector<std::thread> ws;
    {
      std::lock_guard lock(mu);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      ws.swap(workers);
    }
    for (auto& w : ws) w.join();
  }

  void accept_loop() {
    while (!stop.load()) {
      pollfd fds[2] = {{backend_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // poll has no timeout; an error such as EINTR just loops and rechecks stop.
      if (::poll(fds, 2, -1) < 0) continue;
      // Any event on the eventfd means stop.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(backend_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu);
      open_fds.push_back(fd);
      // One thread per connection; threads are joined only at stop, so finished ones stay in
      // workers until then.
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    Reader in(fd);
    // Serves requests one after another on a kept-alive connection until one fails, asks to close,
    // or stop is set.
    while (!stop.load() && serve_one(fd, in)) {
    }
    std::lock_guard lock(mu);
    // Removing and closing under mu keeps stop_backend from shutting down a descriptor number that
    // was already closed and possibly reused.
    std::erase(open_fds, fd);
    ::close(fd);
  }

  // One request and its response; false when the connection is done.
  bool serve_one(int fd, Reader& in) {
    auto request_line = in.line(kMaxHead);
    if (!request_line) return false;
    BackendRequest req;
    {
      const std::string_view rl = *request_line;
      // Splits at the first two spaces into method and target and ignores the HTTP version; a line
      // with fewer than two spaces ends the connection.
      const size_t a = rl.find(' ');
      const size_t b = a == std::string_view::npos ? a : rl.find(' ', a + 1);
      if (b == std::string_view::npos) return false;
      req.method = std::string(rl.substr(0, a));
      req.target = std::string(rl.substr(a + 1, b - a - 1));
    }
    // head counts bytes without CRLFs, starting with the request line.
    size_t head = request_line->size();
    bool chunked = false;
    bool close_after = false;
    size_t length = 0;
    while (true) {
      auto l = in.line(kMaxHead);
      if (!l) return false;
      if (l->empty()) break;
      head += l->size();
      if (head > kMaxHead) return false;
      const size_t colon = l->find(':');
      if (colon == std::string::npos) return false;
      std::string name = lower(std::string_view(*l).substr(0, colon));
      std::string value(trim(std::string_view(*l).substr(colon + 1)));
      // For a repeated header, host and content-length keep the last value, while every copy is
      // recorded in headers.
      if (name == "host") req.host = value;
      // Any transfer-encoding containing "chunked" selects chunked reading, and content-length is
      // then ignored.
      if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
        chunked = true;
      }
      if (name == "connection" && lower(value).find("close") != std::string::npos) {
        close_after = true;
      }
      if (name == "content-length") {
        // At most 9 digits and at most 1 MiB; "2000000", for example, is refused and drops the
        // connection.
        auto n = parse_size(value, 10, 9);
        if (!n || *n > kMaxBody) return false;
        length = *n;
      }
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    if (chunked) {
      while (true) {
        // A chunk-size line is limited to 64 bytes, and any extension after ';' is cut off before
        // the hex size is parsed.
        auto l = in.line(64);
        if (!l) return false;
        const std::string_view size_text = trim(std::string_view(*l).substr(0, l->find(';')));
        auto n = parse_size(size_text, 16, 8);
        // The running total is checked before a chunk is read, so the chunks together cannot
        // exceed 1 MiB.
        if (!n || req.body.size() + *n > kMaxBody) return false;
        if (*n == 0) break;
        Bytes crlf;
        // The CRLF after each chunk's data goes into a scratch buffer and is not checked.
        if (!in.take(*n, req.body) || !in.take(2, crlf)) return false;
      }
      // Trailer lines are read and discarded up to the empty line.
      while (true) {  // trailers
        auto l = in.line(kMaxHead);
        if (!l) return false;
        if (l->empty()) break;
      }
    } else if (length > 0 && !in.take(length, req.body)) {
      return false;
    }

    // Only a POST to exactly /dns-query is answered, so a target with a query string gets 404. An
    // empty answer from the table becomes 400, and any other method or path gets 404 with an empty
    // body.
    std::string status = "404 Not Found";
    Bytes body;
    if (req.method == "POST" && req.target == "/dns-query") {
      body = table.answer(req.body);
      status = body.empty() ? "400 Bad Request" : "200 OK";
    }
    {
      std::lock_guard lock(mu);
      // Every parsed request is recorded, including those answered with 404, before its response
      // is sent.
      requests.push_back(req);
    }
    std::string out = "HTTP/1.1 " + status + "\r\n";
    if (!body.empty()) out += "Content-Type: application/dns-message\r\n";
    // Content-Length is always sent, even as 0, which lets the connection carry a next request.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body.begin(), body.end());
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL makes a closed peer an error return rather than a SIGPIPE.
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    // A request carrying Connection: close ends the connection after its response.
    return !close_after;
  }

  // Spawns nghttpx on the port; false when it exited before listening (the log tells why).
  bool spawn(const std::vector<std::string>& args) {
    // The argv pointers point into args, which must outlive execv; they and the log path are
    // prepared before fork so that the child does not allocate.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out_path = (dir / "stdout.log").string();
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("nghttpx harness: fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      // Stdin comes from /dev/null, and stdout and stderr are appended to stdout.log; if exec
      // fails the child exits with 127.
      const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      if (out_fd >= 0) {
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Bounded wait for the listener; not a timing check, a guard against a stuck child.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      // A child that exited before listening is reaped and reported as false, so the caller can
      // read the log and decide whether to retry.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      if (listening(port)) return true;
      std::this_thread::sleep_for(10ms);
    }
    // After 20 s the child is stopped and the harness throws with the log attached.
    stop_nghttpx();
    throw std::runtime_error("nghttpx harness: nghttpx did not listen\n" + log());
  }

  void stop_nghttpx() {
    // SIGTERM first, then polling every 5 ms for up to 5 s, then SIGKILL and a blocking wait;
    // setting pid to -1 afterwards turns repeat calls into no-ops.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid = -1;
  }

  std::string log() const {
    // error.log first, then stdout.log; a missing file adds nothing.
    return read_file(dir / "error.log") + read_file(dir / "stdout.log");
  }
};

NghttpxHarness::NghttpxHarness(NghttpxOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  const std::string exe = nghttpx_path();
  // Throws before anything is created when nghttpx is not found.
  if (exe.empty()) throw std::runtime_error("nghttpx harness: nghttpx is not installed");

  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/norvale-nghttpx-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place and creates the directory with owner-only
  // permissions.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("nghttpx harness: mkdtemp failed");
  }
  m.dir = templ;
  // The key file is owner-only (0600), and the certificate files are 0644.
  write_file(m.dir / "key.pem", key_to_pem(options.key), 0600);
  write_file(m.dir / "cert.pem", certs_to_pem(options.cert_chain), 0644);
  if (options.verify_client) {
    write_file(m.dir / "ca.pem", certs_to_pem(options.client_cas), 0644);
  }

  // The backend starts first, so that its port is known for --backend.
  m.start_backend();

  // nghttpx wants a port number, not port 0: take a free one and retry if another process
  // grabs it first.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Binding an ephemeral port and releasing it at once yields a free number; another process can
    // still take it before nghttpx binds, which the retry covers.
    const int probe = listen_loopback(m.port);
    if (probe < 0) throw std::runtime_error("nghttpx harness: no free port");
    ::close(probe);
    std::vector<std::string> args{
        exe,
        "--conf=/dev/null",
        "--single-process",
        "--workers=1",
        "--no-ocsp",
        "--frontend=127.0.0.1," + std::to_string(m.port),
        "--backend=127.0.0.1," + std::to_string(m.backend_port),
        "--errorlog-file=" + (m.dir / "error.log").string(),
    };
    if (options.verify_client) {
      args.push_back("--verify-client");
      args.push_back("--verify-client-cacert=" + (m.dir / "ca.pem").string());
    }
    args.push_back((m.dir / "key.pem").string());
    args.push_back((m.dir / "cert.pem").string());
    // A spawn is retried only when the log shows the address was taken, for at most five attempts;
    // any other early exit leaves the loop and throws with the log.
    if (m.spawn(args)) return;
    if (m.log().find("Address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("nghttpx harness: nghttpx did not start\n" + m.log());
}

NghttpxHarness::~NghttpxHarness() = default;

uint16_t NghttpxHarness::port() const { return impl_->port; }

DnsTable& NghttpxHarness::table() { return impl_->table; }

std::vector<BackendRequest> NghttpxHarness::backend_requests() const {
  // Returns a copy made under the lock, so the caller can inspect it while workers keep appending.
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::string NghttpxHarness::log() const { return impl_->log(); }

}  // namespace norvale::testing
