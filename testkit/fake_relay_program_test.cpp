// qs-fake-relay as a program: what it prints, the registration exchange it
// serves, and its fault changes on standard input.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/encoding.h"
#include "testkit/peer_process.h"

namespace testkit {
namespace {

using namespace std::chrono_literals;

// A rendezvous prelude with an empty proof and ticket, which a relay that
// checks no ticket answers with its challenge.
std::string Prelude() {
  std::string out = "QS-RELAY/2 frame endpoint " + base::EncodeBase64url(base::Bytes(32, 7)) + "\n";
  out.append(8, '\0');  // the proof's and the ticket's 4-byte lengths, both 0
  return out;
}

// What the relay sends on one connection after the prelude, up to its first
// newline or the end of the stream.
std::string FirstLine(int port) {
  int fd = ConnectLoopback(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  // Only a bound on a broken run: the relay answers or closes at once.
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // A relay that hangs up or refuses may close before the prelude is all
  // written; what it sent (nothing then) is the answer either way.
  const std::string prelude = Prelude();
  (void)::send(fd, prelude.data(), prelude.size(), MSG_NOSIGNAL);
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  ::close(fd);
  return line;
}

TEST(FakeRelayProgram, ServesTheExchangeAndTakesFaultChanges) {
  PeerProcess program({QS_FAKE_RELAY_PROGRAM, "--tcp"});
  ASSERT_NE(program.pid(), 0);
  std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
  ASSERT_TRUE(printed.count("port")) << program.output();
  EXPECT_EQ(printed["host"], "127.0.0.1");
  EXPECT_EQ(printed["address"], "127.0.0.1:" + printed["port"]);
  const int port = std::stoi(printed["port"]);

  EXPECT_TRUE(FirstLine(port).starts_with("CHALLENGE "));
  // Once answered "ok", a fault holds for the next connection, and "none"
  // clears it.
  ASSERT_TRUE(program.WriteLine("fault hang_up_after_prelude"));
  ASSERT_EQ(program.ReadLine(10s), "ok");
  EXPECT_EQ(FirstLine(port), "");
  ASSERT_TRUE(program.WriteLine("fault none"));
  ASSERT_EQ(program.ReadLine(10s), "ok");
  EXPECT_TRUE(FirstLine(port).starts_with("CHALLENGE "));
  ASSERT_TRUE(program.WriteLine("refusing on"));
  ASSERT_EQ(program.ReadLine(10s), "ok");
  EXPECT_EQ(FirstLine(port), "");
  ASSERT_TRUE(program.WriteLine("fault no_such_fault"));
  EXPECT_EQ(program.ReadLine(10s), "error unknown fault");

  // The end of standard input stops it cleanly.
  program.CloseInput();
  EXPECT_EQ(program.Wait(10s), 0) << program.output();
}

}  // namespace
}  // namespace testkit
