// A loopback hop in front of a WebSocket server (the wormhole mailbox) that
// passes every byte through unchanged and keeps the text messages each
// client sent, in the order they arrived, so a test can tell what a client
// said and when. Unfragmented client frames only, as our client sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class WormholeFrameTap {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:`serverPort`.
  explicit WormholeFrameTap(int serverPort) : serverPort_(serverPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~WormholeFrameTap() {
    ::shutdown(listen_, SHUT_RDWR);
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_.joinable()) accept_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Every client text message so far, all connections in arrival order.
  std::vector<std::string> Messages() const {
    std::lock_guard g(mu_);
    return messages_;
  }

  // Waits up to `limit` for a client message that `match` accepts; true
  // once one has arrived.
  bool WaitFor(const std::function<bool(const std::string&)>& match,
               std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock g(mu_);
    return changed_.wait_for(g, limit, [&] {
      for (const auto& m : messages_)
        if (match(m)) return true;
      return false;
    });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c), ::close(s);
        continue;
      }
      std::lock_guard g(mu_);
      if (stopping_) {
        ::close(c), ::close(s);
        return;
      }
      fds_.push_back(c), fds_.push_back(s);
      pumps_.emplace_back([this, c, s] { Pump(c, s, true); });
      pumps_.emplace_back([this, c, s] { Pump(s, c, false); });
    }
  }

  // Copies from one side to the other until either ends; the client's side
  // is read for its messages on the way.
  void Pump(int from, int to, bool fromClient) {
    std::string seen;
    bool upgraded = false;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (fromClient) {
        seen.append(buf, std::size_t(n));
        Parse(seen, upgraded);
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, std::size_t(n - off));
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // Takes the opening request, then each whole masked frame, off `seen`.
  void Parse(std::string& seen, bool& upgraded) {
    if (!upgraded) {
      auto end = seen.find("\r\n\r\n");
      if (end == std::string::npos) return;
      seen.erase(0, end + 4);
      upgraded = true;
    }
    for (;;) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(seen.data());
      if (seen.size() < 2) return;
      const int op = p[0] & 0x0f;
      std::uint64_t len = p[1] & 0x7f;
      std::size_t at = 2;
      if (len == 126) {
        if (seen.size() < 4) return;
        len = (std::uint64_t(p[2]) << 8) | p[3];
        at = 4;
      } else if (len == 127) {
        if (seen.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        at = 10;
      }
      const bool masked = p[1] & 0x80;
      const std::size_t maskAt = at;
      if (masked) at += 4;
      if (seen.size() < at + len) return;
      std::string payload = seen.substr(at, std::size_t(len));
      if (masked)
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= seen[maskAt + i % 4];
      seen.erase(0, at + std::size_t(len));
      if (op == 1) {
        std::lock_guard g(mu_);
        messages_.push_back(std::move(payload));
        changed_.notify_all();
      }
    }
  }

  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::thread accept_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::vector<std::string> messages_;
};

}  // namespace testkit
