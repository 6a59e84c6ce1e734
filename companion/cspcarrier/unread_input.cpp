#include "companion/cspcarrier/unread_input.h"

#include <poll.h>

#include <memory>

namespace cspcarrier {

std::function<bool()> UnreadInputProbe(const Conn& conn) {
  auto socket = std::make_shared<platform::Fd>(conn.DuplicateSocket());
  if (!socket->valid()) return [] { return false; };
  return [socket] {
    pollfd p{socket->get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
}

}  // namespace cspcarrier
