// qs-fake-relay as a program: what it prints, the registration exchange it
// serves, and its fault changes on standard input.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "testkit/peer_process.h"
#include "testkit/proc_table.h"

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

// A held relay protocol 1 registration is answered only once released; the
// ones not held are answered at once, and the count covers both.
TEST(FakeRelayProgram, HoldsANumberedProtocolOneRegistrationUntilReleased) {
  PeerProcess program({QS_FAKE_RELAY_PROGRAM, "--tcp"});
  ASSERT_NE(program.pid(), 0);
  std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
  ASSERT_TRUE(printed.count("port")) << program.output();
  const int port = std::stoi(printed["port"]);
  auto change = [&](const std::string& line) {
    EXPECT_TRUE(program.WriteLine(line));
    return program.ReadLine(70s).value_or("");
  };
  ASSERT_EQ(change("hold-rp1 2"), "ok");
  EXPECT_EQ(change("hold-rp1 0"), "error registration number");
  auto registration = [&] {
    int fd = ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string line = "QS-RELAY/1 frame endpoint " + std::string(64, 'a') + "\n";
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
    return fd;
  };
  auto reply = [](int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  };
  const int first = registration();
  EXPECT_EQ(reply(first), "OK\n");
  const int second = registration();
  EXPECT_EQ(change("await-rp1 2"), "held 2");
  EXPECT_EQ(change("rp1-count"), "rp1-count 2");
  // The third, read after the held one, is answered before it.
  const int third = registration();
  EXPECT_EQ(reply(third), "OK\n");
  EXPECT_EQ(change("release-rp1 2"), "ok");
  EXPECT_EQ(reply(second), "OK\n");
  for (int fd : {first, second, third}) ::close(fd);

  program.CloseInput();
  EXPECT_EQ(program.Wait(10s), 0) << program.output();
}

// Every session's socket is closed when the session ends: one refused at its
// prelude, one the client left after the challenge, and a relay protocol 1
// pair that was joined and then left by both. After many, the relay holds
// the descriptors it held before the first.
TEST(FakeRelayProgram, ClosesEachSessionsSocketsWhenItEnds) {
  PeerProcess program({QS_FAKE_RELAY_PROGRAM, "--tcp"});
  ASSERT_NE(program.pid(), 0);
  std::map<std::string, std::string> printed = program.ReadValuesUntil("ready", 10s);
  ASSERT_TRUE(printed.count("port")) << program.output();
  const int port = std::stoi(printed["port"]);
  const long before = UsageOf(program.pid()).descriptors;
  ASSERT_GT(before, 0);

  auto line = [](int fd) {
    std::string out;
    char c;
    while (::read(fd, &c, 1) == 1) {
      out.push_back(c);
      if (c == '\n') break;
    }
    return out;
  };
  auto registration = [&](const std::string& text) {
    int fd = ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
  };
  constexpr int kAttempts = 100;
  for (int i = 0; i < kAttempts; ++i) {
    ::close(registration("NOT A RELAY\n"));
    EXPECT_TRUE(FirstLine(port).starts_with("CHALLENGE "));
    const std::string route = std::string(63, 'a') + char('a' + i % 26);
    int endpoint = registration("QS-RELAY/1 frame endpoint " + route + " loc\n");
    EXPECT_EQ(line(endpoint), "OK\n");
    int controller = registration("QS-RELAY/1 frame controller " + route + " loc\n");
    EXPECT_EQ(line(controller), "OK\n");
    // Joined: a byte one way arrives the other.
    EXPECT_EQ(::send(controller, "x", 1, MSG_NOSIGNAL), 1);
    char got = 0;
    EXPECT_EQ(::read(endpoint, &got, 1), 1);
    ::close(controller);
    EXPECT_EQ(line(endpoint), "");  // the pair ended
    ::close(endpoint);
  }

  // The relay closes a session's sockets just after its client has seen the
  // end; bounded only for a broken run.
  long after = 0;
  const auto bound = std::chrono::steady_clock::now() + 30s;
  do {
    after = UsageOf(program.pid()).descriptors;
    if (after <= before) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < bound);
  EXPECT_EQ(after, before);

  program.CloseInput();
  EXPECT_EQ(program.Wait(10s), 0) << program.output();
}

}  // namespace
}  // namespace testkit
