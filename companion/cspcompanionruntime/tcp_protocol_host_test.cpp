// The TCP protocol host on a real listener on 127.0.0.1, in front of a real
// Join host and Login host over the fake runtime and a scratch vault, driven
// by testkit's controller agents and by raw bytes: its construction, how it
// classifies a connection's first bytes, and the bootstrap's mark.
#include "companion/cspcompanionruntime/tcp_protocol_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "companion/cspbootstrap/direct.h"
#include "companion/cspsessionhosts/protocol_classification.h"
#include "companion/cspsessionhosts/protocol_host.h"
#include "companion/cspsessionhosts/tcp_protocol_host_fixture_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspcompanionruntime {
namespace {

using namespace std::chrono_literals;
using cspsessionhosts::tcp_protocol_host_test::Codes;
using cspsessionhosts::tcp_protocol_host_test::ReadsOnlyTheEnd;
using cspsessionhosts::tcp_protocol_host_test::TCPProtocolHostTest;

TEST_F(TCPProtocolHostTest, ConstructionIsChecked) {
  auto other = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New({.MaximumAttachments = 1},
                                                                 persistence.get(), clock, wall));
  struct row {
    const char* name;
    std::function<void(cspsessionhosts::ProtocolHostConfig&,
                       std::shared_ptr<cspsessionhosts::SessionHostRuntime>&)>
        change;
    base::Error want;
  };
  const std::vector<row> rows = {
      {"no runtime", [](auto&, auto& r) { r = nullptr; }, cspsessionhosts::ErrProtocolHostConfig},
      {"no listener", [](auto& c, auto&) { c.Listener->Close(), c.Listener.reset(); },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no Join host", [](auto& c, auto&) { c.Join = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no Login host", [](auto& c, auto&) { c.Login = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no enrolment factory", [](auto& c, auto&) { c.JoinEnrollment = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"no login consent", [](auto& c, auto&) { c.LoginConsent = nullptr; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"hosts of another runtime", [&](auto&, auto& r) { r = other; },
       cspsessionhosts::ErrProtocolHostConfig},
      {"17 runs", [](auto& c, auto&) { c.MaximumActiveRuns = 17; },
       cspsessionhosts::ErrProtocolHostRunLimit},
      {"-1 runs", [](auto& c, auto&) { c.MaximumActiveRuns = -1; },
       cspsessionhosts::ErrProtocolHostRunLimit},
      {"16 runs", [](auto& c, auto&) { c.MaximumActiveRuns = 16; }, base::Error()},
      {"30 s to classify", [](auto& c, auto&) { c.ClassificationTimeout = 30s; }, base::Error()},
      {"30 s + 1 ns", [](auto& c, auto&) { c.ClassificationTimeout = 30s + 1ns; },
       cspsessionhosts::ErrProtocolClassificationTimeout},
      {"-1 ns", [](auto& c, auto&) { c.ClassificationTimeout = -1ns; },
       cspsessionhosts::ErrProtocolClassificationTimeout},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Config();
    std::shared_ptr<cspsessionhosts::SessionHostRuntime> r = runtime;
    w.change(c, r);
    auto made = NewProtocolHost(r, std::move(c));
    if (!w.want) {
      ASSERT_TRUE(made) << made.error();
      (*made)->closeRuntime();
      runtime->unregisterOwned(made->get());
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_ERROR(made.error(), w.want);
    // A refused host closed its listener.
    if (w.name != std::string_view("no listener")) {
      EXPECT_FALSE(cspcarrier::DialTCP(base::Context::Background(), address));
    }
  }
  other->Close();
}

TEST_F(TCPProtocolHostTest, UnknownFirstBytesAndModesAreRefused) {
  Start(Config());
  struct row {
    const char* name;
    base::Bytes bytes;
    std::string protocol, code;
  };
  const std::vector<row> rows = {
      {"first byte 0x02", {0x02, 0, 0, 0, 1, 0}, "", "PROTOCOL_REJECTED"},
      {"mode \"enroll\"", JoinFrame("enroll"), "", "PROTOCOL_REJECTED"},
      {"a join frame of 8193 bytes", {0x01, 0, 0, 0x20, 0x01}, "", "PROTOCOL_REJECTED"},
      {"a bootstrap without one",
       {0xF0},
       std::string(cspsessionhosts::kProtocolLANBootstrap),
       "LAN_DISABLED"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    auto c = Send(w.bytes);
    auto report = NextReport();
    EXPECT_EQ(report.Protocol, w.protocol);
    EXPECT_EQ(report.Code, w.code);
    EXPECT_TRUE(ReadsOnlyTheEnd(*c));
  }
}

// The bootstrap reads the stream after its 0xF0; a registry setup on it
// ends silently, a failed one is reported, and a join inside a passed one
// runs with the bootstrap mark.
TEST_F(TCPProtocolHostTest, TheBootstrapPathClassifiesItsInnerJoin) {
  auto c = Config();
  std::mutex mu;
  std::vector<int> firstBytes;
  c.DirectBootstrap = [&](const base::Context&, std::unique_ptr<cspcarrier::Conn> conn)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    std::uint8_t b[1];
    if (base::ReadFull(*conn, b).err) return base::Fail("no byte");
    {
      std::lock_guard lock(mu);
      firstBytes.push_back(b[0]);
    }
    if (b[0] == 'S') return base::Fail(cspbootstrap::ErrDirectRegistrySetupCompleted);
    if (b[0] == 'J') return conn;  // the inner channel is the stream itself
    return base::Fail("wrong password");
  };
  Start(std::move(c));

  auto setup = Send(base::Bytes{0xF0, 'S'});
  EXPECT_TRUE(ReadsOnlyTheEnd(*setup));
  auto wrong = Send(base::Bytes{0xF0, 'x'});
  auto report = NextReport();  // the registry setup before it reported nothing
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "PASSWORD_REJECTED");
  EXPECT_TRUE(ReadsOnlyTheEnd(*wrong));

  auto inner = Send(base::Bytes{0xF0, 'J', 0x31});  // a login is no join
  report = NextReport();
  EXPECT_EQ(report.Protocol, cspsessionhosts::kProtocolLANBootstrap);
  EXPECT_EQ(report.Code, "PROTOCOL_REJECTED");

  auto joined = Send(base::Bytes{0xF0, 'J'});
  Enrol(*joined);
  (void)joined->Close();
  EXPECT_EQ(Codes(CloseAndDrain()), "");
  EXPECT_TRUE(Enrolled());
  EXPECT_EQ(markedJoins.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(firstBytes, (std::vector<int>{'S', 'x', 'J', 'J'}));
}

TEST(DirectBootstrapMark, OnlyTheTrueMarkCounts) {
  const auto background = base::Context::Background();
  EXPECT_FALSE(directBootstrapAuthenticated(background));
  EXPECT_FALSE(
      directBootstrapAuthenticated(base::WithValue(background, directBootstrapContextKey, false)));
  auto marked = base::WithValue(background, directBootstrapContextKey, true);
  EXPECT_TRUE(directBootstrapAuthenticated(marked));
  EXPECT_TRUE(directBootstrapAuthenticated(base::WithCancel(marked).ctx));
}

}  // namespace
}  // namespace cspcompanionruntime
