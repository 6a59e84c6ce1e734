#include "testkit/dial_from.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "companion/cspcarrier/tcp.h"
#include "companion/internal/platform/fd.h"

namespace testkit {

base::Result<std::unique_ptr<cspcarrier::Conn>> DialFrom(std::string_view source,
                                                         const cspcarrier::NetAddress& to) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1)
    return base::Fail("dial from: source address");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(to.port);
  std::memcpy(&peer.sin_addr, to.ip.bytes.data(), 4);
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail("dial from: socket");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    return base::Fail("dial from: bind: " + std::string(std::strerror(errno)));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail("dial from: connect: " + std::string(std::strerror(errno)));
  return cspcarrier::ConnFromSocket(std::move(fd));
}

}  // namespace testkit
