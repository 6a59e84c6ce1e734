#include "companion/rawendpoint/hangup_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace rawendpoint {

HangUpWatch::HangUpWatch(const cspcarrier::Conn& conn, base::CancelFunc cancel)
    : socket_(conn.DuplicateSocket()) {
  if (!socket_.valid()) return;
  wake_ = platform::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_.valid()) return;
  try {
    thread_ = std::thread([socket = socket_.get(), wake = wake_.get(), cancel = std::move(cancel)] {
      // Data arriving is no reason to wake: only POLLRDHUP is asked for, and
      // POLLHUP and POLLERR come unasked.
      pollfd fds[2] = {{socket, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN)) return;  // stopped, or nothing left to watch with
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          cancel(ErrPeerHungUp);
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: the request goes on unwatched, holding nothing.
    wake_.Close();
    socket_.Close();
  }
}

HangUpWatch::~HangUpWatch() { Stop(); }

void HangUpWatch::Stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

}  // namespace rawendpoint
