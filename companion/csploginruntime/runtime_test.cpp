// The login runtime driver over a real socket pair against the enrolled
// test controller (testkit::LoginDriver), with the real vault login store or
// a store that answers with the vault's resolution.
#include "companion/csploginruntime/runtime.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csploginflow/login_flow_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/recording_conn.h"
#include "testkit/socketpair.h"

namespace csploginruntime {
namespace {

using csploginflow::testing_util::LoginFlowTest;

using testkit::RecordingConn;

class RuntimeTest : public LoginFlowTest {
 protected:
  void SetUp() override {
    LoginFlowTest::SetUp();
    FreshPair();
  }
  void FreshPair() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_unique<RecordingConn>(
        ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))));
    peer = std::make_unique<testkit::FdStream>(fds[1]);
  }

  CompanionConfig RuntimeConfig(csploginflow::Manager& m) {
    CompanionConfig c;
    c.Manager = &m;
    c.Confirm = [this](const csploginflow::OfferSummary& s) {
      confirmed.push_back(s);
      return std::make_pair(consent, consentError);
    };
    c.Now = [this] { return now; };
    return c;
  }
  testkit::LoginDriver Controller(csplogin::LoginIntentBody intent) {
    return testkit::LoginDriver(e.fx.agentKey.privateKey.view(), std::move(intent),
                                e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
  }
  // Runs the driver on its own task while `controller` plays the other end.
  base::Result<std::shared_ptr<csploginflow::ConnectedHandoff>> Run(
      CompanionConfig config, const std::function<void(testkit::FdStream&)>& controller,
      bool closeWhenDone = false) {
    base::Result<std::shared_ptr<csploginflow::ConnectedHandoff>> result = base::Fail("not run");
    std::jthread companion([&] {
      result = RunCompanionResult(conn.get(), config);
      if (closeWhenDone) conn->CloseWrite();  // the caller's close: the controller sees the end
    });
    controller(*peer);
    companion.join();
    return result;
  }
  static base::Error Send(testkit::FdStream& s, cspwire::Kind kind, base::Result<base::Bytes> b) {
    if (!b) return b.error();
    return cspwire::WriteFrame(&s, kind, *b);
  }

  std::unique_ptr<RecordingConn> conn;
  std::unique_ptr<testkit::FdStream> peer;
  bool consent = true;
  base::Error consentError;
  std::vector<csploginflow::OfferSummary> confirmed;
};

TEST_F(RuntimeTest, AFullLoginEndsInAHandoff) {
  auto m = NewManager(ManagerConfig(&login));
  auto controller = Controller(e.LoginIntent());
  base::Result<testkit::LoginDriver::Outcome> outcome = base::Fail("not run");
  auto handoff = ASSERT_VALUE(Run(
      RuntimeConfig(*m), [&](testkit::FdStream& s) { outcome = controller.RunToCommitted(s, s); }));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->committed);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(m->State(confirmed[0].OfferID).first, csploginflow::kStateConnected) << "not aborted";
  ASSERT_FALSE(conn->Deadlines().empty());
  EXPECT_EQ(conn->Deadlines().back(), std::nullopt) << "no deadline left behind";

  auto [value, ok] = csploginhandoff::Consume(handoff, now);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(csploginhandoff::Consume(handoff, now).second);
  // The connection is still open and carries the committed channel.
  ASSERT_FALSE(controller.SendRecord(*peer, base::AsBytes("after login")));
  auto frame = ASSERT_VALUE(cspwire::ReadExpectedFrame(conn.get(), cspwire::KindLoginSecure));
  auto opened = ASSERT_VALUE(value->Channel->Open(frame.Payload));
  EXPECT_EQ(base::AsString(opened.view()), "after login");
}

TEST_F(RuntimeTest, AHandoffConsumedAfterExpiryClosesTheChannel) {
  auto m = NewManager(ManagerConfig());
  auto controller = Controller(IntentAt(NowMS()));
  auto handoff = ASSERT_VALUE(Run(RuntimeConfig(*m), [&](testkit::FdStream& s) {
    ASSERT_TRUE(controller.RunToCommitted(s, s));
  }));
  const csploginflow::OfferID offer = confirmed.at(0).OfferID;
  auto late = *confirmed[0].ExpiresAt.Add(std::chrono::milliseconds(1));
  EXPECT_FALSE(csploginhandoff::Consume(handoff, late).second);
  EXPECT_EQ(m->State(offer).first, csploginflow::kStateExpired);
  EXPECT_FALSE(handoff->holds()) << "disposed of: the channel is closed";
}

TEST_F(RuntimeTest, TimeoutIsNormalised) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Row {
    nanoseconds given, used;
  } rows[] = {{nanoseconds(0), seconds(300)},   {nanoseconds(-1), seconds(300)},
              {seconds(301), seconds(300)},     {seconds(300), seconds(300)},
              {nanoseconds(1), nanoseconds(1)}, {seconds(299), seconds(299)}};
  for (const Row& row : rows) EXPECT_EQ(NormalizedTimeout(row.given), row.used);

  // The deadline comes from the deadline clock, never from Now.
  auto m = NewManager(ManagerConfig());
  const base::ContinuousTime start = base::SystemContinuousClock().Now() + seconds(1000);
  base::ManualContinuousClock clock(start);
  CompanionConfig c = RuntimeConfig(*m);
  c.Timeout = seconds(301);
  c.DeadlineClock = &clock;
  auto got = Run(c, [](testkit::FdStream& s) { s.CloseWrite(); });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), cspwire::ErrFrameHeaderUnavailable));
  ASSERT_EQ(conn->Deadlines().size(), 2u);
  EXPECT_EQ(conn->Deadlines()[0], start + seconds(300));
  EXPECT_EQ(conn->Deadlines()[1], std::nullopt);
}

TEST_F(RuntimeTest, OneNanosecondTimesOutTheFirstRead) {
  auto m = NewManager(ManagerConfig());
  CompanionConfig c = RuntimeConfig(*m);
  c.Timeout = std::chrono::nanoseconds(1);
  auto got = Run(c, [](testkit::FdStream&) {});
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), cspwire::ErrFrameHeaderTruncated));
}

TEST_F(RuntimeTest, ConfigurationIsRequired) {
  auto m = NewManager(ManagerConfig());
  CompanionConfig c = RuntimeConfig(*m);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(RunCompanionResult(nullptr, c)), ErrConfiguration));
  c.Confirm = {};
  EXPECT_TRUE(base::Is(testkit::ErrorOf(RunCompanionResult(conn.get(), c)), ErrConfiguration));
  EXPECT_TRUE(conn->Deadlines().empty());
}

// Frames of the wrong kind or length: the reader's own error, except at KE3.
TEST_F(RuntimeTest, FrameErrorsAfterTheOffer) {
  struct Row {
    const char* name;
    cspwire::Kind kind;
    std::size_t size;
    std::string want;
  } rows[] = {
      {"KE1 of 95 bytes", cspwire::KindLoginKE1, 95, "unexpected protocol frame"},
      {"secure record in place of KE1", cspwire::KindLoginSecure, 96, "unexpected protocol frame"},
  };
  std::uint8_t id = 0x20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    auto m = NewManager(ManagerConfig());
    auto controller = Controller(IntentAt(NowMS(), id++));
    auto got = Run(RuntimeConfig(*m), [&](testkit::FdStream& s) {
      ASSERT_FALSE(Send(s, cspwire::KindLoginIntent, controller.Intent()));
      auto offer = ASSERT_VALUE(cspwire::ReadExpectedFrame(&s, cspwire::KindLoginOffer));
      ASSERT_FALSE(controller.AcceptOffer(offer.Payload));
      base::Bytes frame{row.kind, 0, 0, 0, 0};
      frame[3] = std::uint8_t(row.size >> 8);
      frame[4] = std::uint8_t(row.size);
      frame.resize(5 + row.size, 0x11);
      ASSERT_FALSE(base::WriteAll(s, frame));
    });
    EXPECT_EQ(testkit::ErrorOf(got).Message(), row.want);
    EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u) << "the offer was aborted";
  }
}

TEST_F(RuntimeTest, AShortKE3IsRejectedByTheStepText) {
  auto m = NewManager(ManagerConfig());
  auto controller = Controller(IntentAt(NowMS()));
  auto got = Run(RuntimeConfig(*m), [&](testkit::FdStream& s) {
    ASSERT_FALSE(Send(s, cspwire::KindLoginIntent, controller.Intent()));
    auto offer = ASSERT_VALUE(cspwire::ReadExpectedFrame(&s, cspwire::KindLoginOffer));
    ASSERT_FALSE(controller.AcceptOffer(offer.Payload));
    ASSERT_FALSE(Send(s, cspwire::KindLoginKE1, controller.KE1()));
    ASSERT_TRUE(cspwire::ReadExpectedFrame(&s, cspwire::KindLoginKE2));
    base::Bytes frame{cspwire::KindLoginKE3, 0, 0, 0, 63};
    frame.resize(5 + 63, 0x22);
    ASSERT_FALSE(base::WriteAll(s, frame));
  });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrKE3Rejected));
  EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u);
}

TEST_F(RuntimeTest, ARefusedOfferCallbackSendsNothing) {
  auto m = NewManager(ManagerConfig());
  auto controller = Controller(IntentAt(NowMS()));
  CompanionConfig c = RuntimeConfig(*m);
  c.Accepted = [](const csploginflow::OfferSummary&) { return base::Error::New("no slot"); };
  auto got = Run(c, [&](testkit::FdStream& s) {
    ASSERT_FALSE(Send(s, cspwire::KindLoginIntent, controller.Intent()));
  });
  EXPECT_EQ(testkit::ErrorOf(got).Message(), "Companion login offer transport failed");
  EXPECT_EQ(conn->writes.load(), 0);
  EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u);
}

TEST_F(RuntimeTest, ConsentRefusalsAreIdentifiableAndWriteNothingMore) {
  struct Row {
    const char* name;
    bool accepted;
    base::Error err;
    bool itself;
  } rows[] = {
      {"refused", false, base::Error(), true},
      {"callback failed", true, base::Error::New("dialog crashed"), false},
  };
  std::uint8_t id = 0x30;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    consent = row.accepted;
    consentError = row.err;
    confirmed.clear();
    auto m = NewManager(ManagerConfig());
    auto controller = Controller(IntentAt(NowMS(), id++));
    auto got = Run(
        RuntimeConfig(*m),
        [&](testkit::FdStream& s) {
          auto outcome = controller.RunToCommitted(s, s);
          EXPECT_FALSE(outcome);  // the end of the stream in place of the ready message
        },
        /*closeWhenDone=*/true);
    const base::Error err = testkit::ErrorOf(got);
    EXPECT_TRUE(base::Is(err, ErrLocalLoginConsentRejected)) << err;
    EXPECT_EQ(err.SameAs(ErrLocalLoginConsentRejected), row.itself);
    if (!row.itself) {
      EXPECT_EQ(err.Message(),
                "Companion local login consent rejected\nCompanion local login consent rejected");
    }
    EXPECT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(conn->writes.load(), 4) << "offer, KE2, bind, reconciliation";
    EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u);
  }
}

TEST_F(RuntimeTest, Status2EndsWithTheControllersClose) {
  struct Row {
    const char* name;
    std::function<void(testkit::FdStream&)> after;
    bool normal;
  } rows[] = {
      {"controller closes", [](testkit::FdStream& s) { s.CloseWrite(); }, true},
      {"controller sends one more byte",
       [](testkit::FdStream& s) { ASSERT_FALSE(base::WriteAll(s, base::AsBytes("x"))); }, false},
      {"controller stays silent", [](testkit::FdStream&) {}, false},
  };
  std::uint8_t id = 0x40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    confirmed.clear();
    cached->ChangePlan([](csploginflow::ChannelPlan& p) { p.RecoveryStatus = 2; });
    csploginflow::Config mc = ManagerConfig();
    mc.DirectStatus2 = true;
    auto m = NewManager(mc);
    auto intent = IntentAt(NowMS(), id++);
    intent.RecoveryEnrollmentID = base::Bytes(32, 1);
    intent.RecoveryCommitNonce = base::Bytes(32, 2);
    intent.RecoveryReceiptHash = base::Bytes(32, 3);
    auto controller = Controller(intent);
    CompanionConfig c = RuntimeConfig(*m);
    c.Timeout =
        std::chrono::seconds(10);  // the silent row waits for it; the login fits well within
    auto got = Run(c, [&](testkit::FdStream& s) {
      auto outcome = controller.RunToCommitted(s, s);
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->reconciliation.Status, 2u);
      row.after(s);
    });
    const base::Error err = testkit::ErrorOf(got);
    if (row.normal)
      EXPECT_TRUE(err.SameAs(ErrStatus2NormalRetryRequired)) << err;
    else
      EXPECT_TRUE(base::Is(err, ErrStatus2PrimaryClose)) << err;
    EXPECT_TRUE(confirmed.empty()) << "consent is never asked";
    EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u) << "the offer was aborted";
    EXPECT_EQ(conn->Deadlines().back(), std::nullopt);
  }
}

TEST_F(RuntimeTest, AFailedTakeAfterTheCommitIsReturnedAndAborts) {
  auto m = NewManager(ManagerConfig());
  auto controller = Controller(IntentAt(NowMS()));
  CompanionConfig c = RuntimeConfig(*m);
  int calls = 0;
  // The eighth reading (for the take) lies after the session's expiry.
  c.Now = [&] { return ++calls < 8 ? now : Ms(NowMS() + 3'600'000); };
  base::Result<testkit::LoginDriver::Outcome> outcome = base::Fail("not run");
  auto got = Run(c, [&](testkit::FdStream& s) { outcome = controller.RunToCommitted(s, s); });
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->committed) << "the commit frame went out";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), csploginflow::ErrLoginUnavailable));
  EXPECT_EQ(csploginflow::ManagerTestPeer::Sessions(*m), 0u) << "aborted";
  EXPECT_EQ(calls, 8);
}

}  // namespace
}  // namespace csploginruntime
