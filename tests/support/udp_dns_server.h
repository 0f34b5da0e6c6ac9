// A plain DNS server on a loopback UDP socket for tests. It answers each query from a DnsTable
// (the reply carries the query's id) and can be told to stay silent, to hold its replies until
// released, or to send a decoy first (a reply with another id, or one for another question).
// It records every query with its arrival time. Binding anything other than a loopback address
// stops the test. One thread, stopped and joined by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvale/types.h"
#include "support/dns_table.h"

namespace norvale::testing {

enum class Decoy { None, WrongId, WrongQuestion };

struct ReceivedQuery {
  Bytes query;
  uint64_t at_ms = 0;  // steady-clock milliseconds
};

class UdpDnsServer {
 public:
  // `bind_ip` must be a loopback address (127.0.0.0/8 or ::1); port 0 picks a free one.
  explicit UdpDnsServer(std::shared_ptr<DnsTable> table, std::string bind_ip = "127.0.0.1",
                        uint16_t port = 0);
  ~UdpDnsServer();
  UdpDnsServer(const UdpDnsServer&) = delete;
  UdpDnsServer& operator=(const UdpDnsServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:5353" or "[::1]:5353": the server text the core is given.
  std::string address() const;
  DnsTable& table() { return *table_; }

  void set_silent(bool silent);
  void set_decoy(Decoy decoy);
  // While held, queries are recorded but not answered; release() answers them all.
  void set_hold(bool hold);
  void release();

  size_t query_count() const;
  std::vector<ReceivedQuery> queries() const;
  // Waits (in real time, at most `timeout_ms`) until at least n queries arrived.
  bool wait_for_queries(size_t n, int timeout_ms) const;

  static uint64_t steady_ms();

 private:
  struct Held {
    Bytes query;
    std::vector<uint8_t> peer;  // the sender's sockaddr bytes
  };
  void run();
  void reply(const Bytes& query, const std::vector<uint8_t>& peer);

  std::shared_ptr<DnsTable> table_;
  std::string ip_;
  bool v6_ = false;
  int fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool silent_ = false;
  bool hold_ = false;
  Decoy decoy_ = Decoy::None;
  std::vector<ReceivedQuery> received_;
  std::vector<Held> held_;
  std::thread thread_;
};

}  // namespace norvale::testing
