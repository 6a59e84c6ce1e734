// The fake core's platform connection against a scripted host on loopback:
// the host answers in order, so once a call's wait has run out its late
// answer comes before the next call's, and must not be taken for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/classic_json.h"
#include "testkit/cmd/qs-fake-core/platform_client.h"

namespace {

using namespace std::chrono_literals;

// One line from `fd` without its line feed; empty at the end.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void WriteLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
}

std::string RequestID(const std::string& line) {
  auto request = base::ReadClassicObject(line);
  const base::ClassicValue* id = request ? request->Find("request_id") : nullptr;
  return id != nullptr && id->AsString() != nullptr ? *id->AsString() : "";
}

std::string Answer(const std::string& id, const std::string& text) {
  return R"({"version":1,"type":"result","request_id":")" + id +
         R"(","ok":true,"result":{"text":")" + text + R"("}})";
}

TEST(FakeCorePlatformConnection, PassesOverTheLateAnswerOfACallWhoseWaitRanOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The host: the hello accepted; "slow" answered only once the next request
  // has come, then that one; "odd" answered under an id no call has used.
  std::vector<std::string> seen;
  std::thread host([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    seen.push_back(ReadLine(fd));
    WriteLine(fd, R"({"version":1,"type":"hello","ok":true})");
    const std::string slow = RequestID(ReadLine(fd));
    const std::string next = RequestID(ReadLine(fd));
    seen.push_back(slow);
    seen.push_back(next);
    WriteLine(fd, Answer(slow, "late"));
    WriteLine(fd, Answer(next, "in time"));
    seen.push_back(RequestID(ReadLine(fd)));
    WriteLine(fd, Answer("unasked", "odd"));
    (void)ReadLine(fd);  // the client's close
    ::close(fd);
  });
  // On every way out: the client's connection is closed first (its scope
  // below), then the listener, which ends a wait for a connection.
  struct Join {
    int listener;
    std::thread& host;
    ~Join() {
      ::shutdown(listener, SHUT_RDWR);
      host.join();
      ::close(listener);
    }
  };

  {
    Join join{listener, host};
    fakecore::PlatformConnection connection;
    fakecore::PlatformBinding binding;
    binding.endpoint = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    binding.token = "token";
    binding.sessionID = "sid";
    ASSERT_EQ(connection.Open(binding), "");
    // The first call's wait runs out whatever the machine's speed: the host
    // holds its answer until it has read the next request.
    EXPECT_EQ(connection.Call("slow", "screen.ocr", {}, 100ms),
              "error: the platform host did not answer the request");
    EXPECT_EQ(connection.Call("next", "screen.capture", {}), Answer("next", "in time"));
    // An answer under an id of no late call is this call's, whatever it says.
    EXPECT_EQ(connection.Call("third", "screen.capture", {}), Answer("unasked", "odd"));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "slow");
  EXPECT_EQ(seen[2], "next");
  EXPECT_EQ(seen[3], "third");
}

}  // namespace
