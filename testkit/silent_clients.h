// A local process that tries to crowd a loopback server out: it keeps a number
// of connections open without ever sending a byte, and opens a new one each
// time the server closes one of them.
//
//   testkit::SilentClients silent("127.0.0.1:40123", 16);
//   ASSERT_TRUE(silent.Connected());
//   ... the real request must still be answered ...
//
// A thread of its own watches the connections (poll) and replaces the closed
// ones; the destructor stops it and closes everything.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testkit {

class SilentClients {
 public:
  // `hostPort` is an IPv4 literal and a port ("127.0.0.1:40123"). The first
  // `count` connections are open (connected) when the constructor returns.
  SilentClients(std::string_view hostPort, std::size_t count);
  ~SilentClients();
  SilentClients(const SilentClients&) = delete;
  SilentClients& operator=(const SilentClients&) = delete;

  // Whether every first connection could be made.
  bool Connected() const { return connected_; }
  // How many were replaced after the server closed them.
  std::size_t Replaced() const { return replaced_.load(); }

 private:
  int Open() const;
  void Watch();

  std::string host_;
  unsigned port_ = 0;
  std::vector<int> fds_;  // the watcher's once started
  int wake_[2] = {-1, -1};
  bool connected_ = false;
  std::atomic<std::size_t> replaced_{0};
  std::thread watcher_;
};

}  // namespace testkit
