#include "testkit/silent_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {

SilentClients::SilentClients(std::string_view hostPort, std::size_t count) {
  const std::size_t colon = hostPort.rfind(':');
  host_ = std::string(hostPort.substr(0, colon));
  port_ = colon == std::string_view::npos
              ? 0
              : unsigned(std::stoul(std::string(hostPort.substr(colon + 1))));
  connected_ = true;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = Open();
    if (fd < 0) connected_ = false;
    fds_.push_back(fd);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    connected_ = false;
    return;
  }
  watcher_ = std::thread([this] { Watch(); });
}

SilentClients::~SilentClients() {
  if (watcher_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    watcher_.join();
  }
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

int SilentClients::Open() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SilentClients::Watch() {
  for (;;) {
    std::vector<pollfd> polled;
    polled.push_back({wake_[0], POLLIN, 0});
    for (int fd : fds_) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
    // A connection that could not be reopened is tried again a moment later.
    bool missing = false;
    for (int fd : fds_) missing = missing || fd < 0;
    if (::poll(polled.data(), polled.size(), missing ? 50 : -1) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && polled[i + 1].revents == 0) continue;
      if (fds_[i] >= 0) {
        ::close(fds_[i]);
        replaced_.fetch_add(1);
      }
      fds_[i] = Open();
    }
  }
}

}  // namespace testkit
