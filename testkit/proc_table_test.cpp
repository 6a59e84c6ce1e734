#include "testkit/proc_table.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A socket listening on a port of 127.0.0.1 the system chose; -1 and port 0
// when it could not be made.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The holder of a port is named by its process ID and command, unless it is
// the process left out; a port nobody listens on has no holder.
TEST(ProcTable, OtherProcessesListeningOnNameTheHolderOfAPort) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const std::string self = std::to_string(::getpid());
  EXPECT_EQ(testkit::OtherProcessesListeningOn(listener.port, 0),
            std::vector<std::string>{self + " (testkit_test)"});
  EXPECT_EQ(testkit::OtherProcessesListeningOn(listener.port, ::getpid()),
            std::vector<std::string>{});
  const int port = listener.port;
  listener.Close();
  EXPECT_EQ(testkit::OtherProcessesListeningOn(port, 0), std::vector<std::string>{});
}

}  // namespace
