#include "companion/cspcustomeraccess/initialization.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/hash.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/owner.h"
#include "companion/cspcustomeraccess/owner_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/known_answers.h"
#include "testkit/runtime_initialization_peer.h"

namespace cspcustomeraccess {
namespace {

using namespace std::chrono_literals;

base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

LocalSession Interactive() { return LocalSession{{true, "interactive"}, "ABCDE-23456", true}; }

// The target's connection, recording the deadlines set on it and its closes.
class RecordingConn final : public cspcarrier::Conn {
 public:
  explicit RecordingConn(cspcarrier::Conn& c) : c_(c) {}
  base::IOResult Read(base::MutableByteView b) override { return c_.Read(b); }
  base::IOResult Write(base::ByteView d) override { return c_.Write(d); }
  base::Error Close() override {
    ++closes;
    return c_.Close();
  }
  base::Error CloseWrite() override { return c_.CloseWrite(); }
  cspcarrier::NetAddress LocalAddr() const override { return c_.LocalAddr(); }
  cspcarrier::NetAddress RemoteAddr() const override { return c_.RemoteAddr(); }
  base::Error SetDeadline(cspcarrier::Deadline t) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.push_back(t);
    }
    if (refuseDeadlines) return base::Error::New("deadline refused");
    if (ignoreDeadlines) return base::Error();
    return c_.SetDeadline(t);
  }
  base::Error SetReadDeadline(cspcarrier::Deadline t) override { return c_.SetReadDeadline(t); }
  base::Error SetWriteDeadline(cspcarrier::Deadline t) override { return c_.SetWriteDeadline(t); }

  std::vector<cspcarrier::Deadline> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::atomic<int> closes{0};
  std::atomic<bool> refuseDeadlines{false};
  // Recorded but not applied: only a close can end a blocked read.
  std::atomic<bool> ignoreDeadlines{false};

 private:
  cspcarrier::Conn& c_;
  std::mutex mu_;
  std::vector<cspcarrier::Deadline> deadlines_;
};

struct Link {
  testkit::InitializationLink link = testkit::NewInitializationLink();
  RecordingConn target{*link.target};
  testkit::RuntimeControllerPeer controller;
  std::atomic<int> activations{0};
  std::string activatedLease;

  explicit Link(std::string_view domain = kInitializationDomain)
      : controller(*link.controller, *link.controllerChannel, std::string(domain)) {}

  cspcarrier::Conn* conn() { return &target; }
  csplogin::SecureChannel* channel() { return link.targetChannel.get(); }

  ActivationFunc Accepting() {
    return [this](const base::Context&, std::string_view lease) {
      ++activations;
      activatedLease = std::string(lease);
      return base::Error();
    };
  }
  std::future<base::Error> Registered(std::string commit, ActivationFunc activate,
                                      base::Duration limit = kInitializationLimit) {
    return std::async(std::launch::async, [this, commit = std::move(commit), activate, limit] {
      return initializeTarget(base::Context::Background(), conn(), channel(), commit, activate,
                              limit);
    });
  }
  // Nothing was written before the target gave up: the controller sees a
  // clean end of the stream once the target closes.
  void ExpectNothingWritten() {
    link.target->Close();
    EXPECT_RESULT_ERROR(controller.Read(), cspwire::ErrFrameHeaderUnavailable);
  }
};

// A record both ends keep using after the exchange: sequences continue.
void ExpectApplicationRecordsFlow(Link& l) {
  ASSERT_TRUE(l.controller.SendPlaintext(Text("first application frame")).ok());
  auto frame = ASSERT_VALUE(cspwire::ReadExpectedFrame(l.conn(), cspwire::KindLoginSecure));
  auto plain = ASSERT_VALUE(l.channel()->Open(frame.Payload));
  EXPECT_EQ(base::AsString(plain.view()), "first application frame");
  auto back = ASSERT_VALUE(l.channel()->SealFrame(Text("answer")));
  ASSERT_TRUE(base::WriteAll(*l.conn(), back).ok());
  auto got =
      ASSERT_VALUE(cspwire::ReadExpectedFrame(l.link.controller.get(), cspwire::KindLoginSecure));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(l.link.controllerChannel->Open(got.Payload)).view()),
            "answer");
}

TEST(InitializationExchange, RegisteredHappyPathActivatesTheLeaseAndHandsOverTheChannel) {
  testing::RuntimeWorld w;
  auto admission = w.Admission();
  auto reserved =
      ASSERT_VALUE(admission->VerifyReservation(w.Reservation(w.ReservationClaims()), w.Bounds()));
  auto active = ASSERT_VALUE(admission->ActivateReservation(reserved));
  std::shared_ptr<Owner> owner;
  ActivationFunc activate = [&](const base::Context&, std::string_view text) -> base::Error {
    auto lease = active->Verify(text, w.Bounds());
    if (!lease) return lease.error();
    auto made = NewOwner(*lease, Interactive(), nullptr);
    if (!made) return made.error();
    owner = *made;
    return base::Error();
  };
  Link l;
  const std::string commit(kMaxInitializationBody, 'c');  // the largest commit
  const base::ContinuousTime before = base::SystemContinuousClock().Now();
  auto done = l.Registered(commit, activate);

  auto first = ASSERT_VALUE(l.controller.Read());
  EXPECT_EQ(first.Domain, kInitializationDomain);
  EXPECT_EQ(first.Phase, kPhaseTargetCommit);
  EXPECT_EQ(first.Body, Text(commit));
  const std::string lease = w.Lease(w.LeaseClaims());
  ASSERT_TRUE(l.controller.Send(kPhaseActiveLease, Text(lease)).ok());
  auto ack = ASSERT_VALUE(l.controller.Read());
  EXPECT_EQ(ack.Phase, kPhaseActiveAck);
  auto digest = base::crypto::Sha256(Text(lease));
  EXPECT_EQ(ack.Body, base::Bytes(digest.begin(), digest.end()));
  ASSERT_TRUE(done.get().ok());
  const base::ContinuousTime after = base::SystemContinuousClock().Now();
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(owner->Snapshot());
  EXPECT_FALSE(l.channel()->closed());
  EXPECT_EQ(l.target.closes, 0);
  // One deadline 60 s out for the exchange, then none for the application.
  auto deadlines = l.target.Deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  ASSERT_TRUE(deadlines[0].has_value());
  EXPECT_GE(*deadlines[0], before + kInitializationLimit);
  EXPECT_LE(*deadlines[0], after + kInitializationLimit);
  EXPECT_FALSE(deadlines[1].has_value());
  ExpectApplicationRecordsFlow(l);
}

TEST(InitializationExchange, RefusedActivationSendsNoAcknowledgementAndClosesTheChannel) {
  // The activation makes the owner of a lease whose anchor lies after the
  // clock's reading: it counts as over.
  auto source = std::make_shared<FakeLifetimeSource>();
  LeaseFields f;
  f.source = source;
  f.anchor = 10s;
  Link l;
  ActivationFunc activate = [&](const base::Context&, std::string_view) -> base::Error {
    auto made = NewOwner(VerifiedLeaseTestPeer::Make(f), Interactive(), nullptr);
    EXPECT_RESULT_ERROR(made, ErrLeaseEnded);
    return made ? base::Error() : made.error();
  };
  auto done = l.Registered("commit", activate);
  ASSERT_TRUE(l.controller.Read());
  ASSERT_TRUE(l.controller.Send(kPhaseActiveLease, Text("lease")).ok());
  EXPECT_ERROR(done.get(), ErrProofRejected);
  EXPECT_FALSE(l.controller.Read());
  EXPECT_TRUE(l.channel()->closed());
}

TEST(InitializationExchange, CommitOutsideItsBoundsIsRefusedBeforeAnyWrite) {
  for (std::size_t size : {std::size_t(0), kMaxInitializationBody + 1}) {
    SCOPED_TRACE(size);
    Link l;
    EXPECT_ERROR(l.Registered(std::string(size, 'c'), l.Accepting()).get(), ErrProofRejected);
    EXPECT_FALSE(l.channel()->closed());
    l.ExpectNothingWritten();
  }
  Link l;
  EXPECT_ERROR(l.Registered("commit", nullptr).get(), ErrProofRejected);
  l.ExpectNothingWritten();
}

TEST(InitializationExchange, RefusedDeadlineFailsWithoutClosing) {
  Link l;
  l.target.refuseDeadlines = true;
  EXPECT_ERROR(l.Registered("commit", l.Accepting()).get(), ErrProofRejected);
  EXPECT_FALSE(l.channel()->closed());
  EXPECT_EQ(l.target.closes, 0);
  l.ExpectNothingWritten();
}

TEST(InitializationExchange, EndedParentIsRefusedBeforeAnyWrite) {
  Link l;
  auto parent = base::WithCancel(base::Context::Background());
  parent.cancel();
  EXPECT_ERROR(InitializeTarget(parent.ctx, l.conn(), l.channel(), "commit", l.Accepting()),
               ErrProofRejected);
  EXPECT_ERROR(
      InitializeTarget(base::Context::Background(), l.conn(), nullptr, "commit", l.Accepting()),
      ErrProofRejected);
  l.ExpectNothingWritten();
}

TEST(InitializationExchange, MalformedLeasePacketsAreRefused) {
  const std::string domain(kInitializationDomain);
  std::string otherLast = domain;
  otherLast.back() = '2';
  const std::string lease = "lease";
  struct Case {
    std::string name;
    std::function<base::Error(testkit::RuntimeControllerPeer&)> send;
  } cases[] = {
      {"the acknowledgement phase",
       [&](auto& c) { return c.SendPlaintext(c.Encode(domain, "active_ack", Text(lease))); }},
      {"a domain one byte short",
       [&](auto& c) {
         return c.SendPlaintext(
             c.Encode(domain.substr(0, domain.size() - 1), "active_lease", Text(lease)));
       }},
      {"a domain with one byte changed",
       [&](auto& c) { return c.SendPlaintext(c.Encode(otherLast, "active_lease", Text(lease))); }},
      {"the installation domain",
       [&](auto& c) {
         return c.SendPlaintext(
             c.Encode(std::string(kInstallationInitializationDomain), "active_lease", Text(lease)));
       }},
      {"an extra key 4",
       [&](auto& c) {
         return c.SendPlaintext(
             c.Encode(domain, "active_lease", Text(lease), base::Bytes{0x04, 0x41, 0x00}));
       }},
      {"a byte after the map",
       [&](auto& c) {
         return c.SendPlaintext(
             c.Encode(domain, "active_lease", Text(lease), {}, base::Bytes{0x00}));
       }},
      {"an empty body",
       [&](auto& c) { return c.SendPlaintext(c.Encode(domain, "active_lease", {})); }},
      {"a body of 4097 bytes",
       [&](auto& c) {
         return c.SendPlaintext(
             c.Encode(domain, "active_lease", base::Bytes(kMaxInitializationBody + 1, 'l')));
       }},
      {"a frame of another kind",
       [&](auto& c) { return c.SendFrame(cspwire::KindJoinTransport, base::Bytes(16, 1)); }},
      {"a record that does not open",
       [&](auto& c) { return c.SendFrame(cspwire::KindLoginSecure, base::Bytes(100, 1)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l;
    auto done = l.Registered("commit", l.Accepting());
    ASSERT_TRUE(l.controller.Read());
    ASSERT_TRUE(c.send(l.controller).ok());
    EXPECT_ERROR(done.get(), ErrProofRejected);
    EXPECT_EQ(l.activations, 0);
    EXPECT_TRUE(l.channel()->closed());
    EXPECT_FALSE(l.controller.Read());
  }
}

TEST(InitializationExchange, SilentControllerIsCutOffAtTheLimit) {
  Link l;
  auto done = l.Registered("commit", l.Accepting(), 200ms);
  ASSERT_TRUE(l.controller.Read());
  // The controller never answers.
  EXPECT_ERROR(done.get(), ErrProofRejected);
  EXPECT_TRUE(l.channel()->closed());
  EXPECT_FALSE(l.controller.Read());
  EXPECT_EQ(l.activations, 0);
}

// The exchange returned; when it did not within a time no passing run
// reaches, the connection is closed under it so that the test can fail.
bool EndsInTime(Link& l, std::future<base::Error>& done) {
  if (done.wait_for(30s) == std::future_status::ready) return true;
  l.link.target->Close();
  done.wait();
  return false;
}

// The connection's own deadline is not what ends a blocked read: the limit
// closes the connection, and so does the end of the caller's context.
TEST(InitializationExchange, LimitOrCallersEndClosesTheConnection) {
  {
    Link l;
    l.target.ignoreDeadlines = true;
    auto done = l.Registered("commit", l.Accepting(), 200ms);
    ASSERT_TRUE(l.controller.Read());
    ASSERT_TRUE(EndsInTime(l, done));
    EXPECT_ERROR(done.get(), ErrProofRejected);
    EXPECT_GE(l.target.closes, 1);
    EXPECT_TRUE(l.channel()->closed());
  }
  Link l;
  l.target.ignoreDeadlines = true;
  auto parent = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] {
    return InitializeTarget(parent.ctx, l.conn(), l.channel(), "commit", l.Accepting());
  });
  ASSERT_TRUE(l.controller.Read());
  parent.cancel();
  ASSERT_TRUE(EndsInTime(l, done));
  EXPECT_ERROR(done.get(), ErrProofRejected);
  EXPECT_TRUE(l.channel()->closed());
  EXPECT_FALSE(l.controller.Read());
  EXPECT_EQ(l.activations, 0);
}

// A record over the limit is refused before it is opened: a failed open
// would close the secure channel, the size check does not.
TEST(InitializationRecords, OversizedRecordsAreRefusedBeforeOpening) {
  struct Case {
    bool installation;
    std::string_view phase;
    std::size_t largest;
  } cases[] = {
      {false, kPhaseActiveLease, kMaxInitializationRecord},
      {true, kPhaseTargetCommit, 16384 + 512},
      {true, kPhaseActiveLease, 4096 + 512},
      {true, kPhaseActiveAck, 32 + 512},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {c.largest, c.largest + 1}) {
      SCOPED_TRACE(std::string(c.phase) + (c.installation ? " installation " : " registered ") +
                   std::to_string(size));
      Link l;
      ASSERT_TRUE(l.controller.SendFrame(cspwire::KindLoginSecure, base::Bytes(size, 0xAB)).ok());
      auto body = c.installation ? readInstallationInitialization(l.conn(), l.channel(), c.phase)
                                 : readInitialization(l.conn(), l.channel(), c.phase);
      EXPECT_RESULT_ERROR(body, ErrProofRejected);
      EXPECT_EQ(l.channel()->closed(), size == c.largest) << "opened";
    }
  }
}

TEST(InitializationRecords, InstallationBodyLimitsPerPhase) {
  struct Case {
    std::string_view phase;
    std::size_t size;
    bool sent;
  } cases[] = {
      {kPhaseTargetCommit, 16384, true}, {kPhaseTargetCommit, 16385, false},
      {kPhaseActiveLease, 4096, true},   {kPhaseActiveLease, 4097, false},
      {kPhaseActiveAck, 32, true},       {kPhaseActiveAck, 33, false},
      {kPhaseActiveAck, 0, false},       {"active_other", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.size));
    Link l(kInstallationInitializationDomain);
    base::Bytes body(c.size, 'b');
    auto err = sendInstallationInitialization(l.conn(), l.channel(), c.phase, body);
    if (!c.sent) {
      EXPECT_ERROR(err, ErrProofRejected);
      l.ExpectNothingWritten();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err;
    auto got = ASSERT_VALUE(l.controller.Read());
    EXPECT_EQ(got.Domain, kInstallationInitializationDomain);
    EXPECT_EQ(got.Body, body);
    // The controller's answer of the same size comes back through the reader.
    ASSERT_TRUE(l.controller.Send(c.phase, body).ok());
    auto read = ASSERT_VALUE(readInstallationInitialization(l.conn(), l.channel(), c.phase));
    EXPECT_EQ(base::Bytes(read.view().begin(), read.view().end()), body);
  }
}

TEST(InitializationRecords, UnknownInstallationPhaseReadsNothing) {
  Link l(kInstallationInitializationDomain);
  ASSERT_TRUE(l.controller.Send(kPhaseActiveLease, Text("lease")).ok());
  EXPECT_RESULT_ERROR(readInstallationInitialization(l.conn(), l.channel(), "active"),
                      ErrProofRejected);
  auto body =
      ASSERT_VALUE(readInstallationInitialization(l.conn(), l.channel(), kPhaseActiveLease));
  EXPECT_EQ(base::AsString(body.view()), "lease");
}

constexpr std::string_view kEnvelope =
    R"({"version":1,"payload":"eA","target_public_key":"a2V5","signature":"c2ln"})";

TEST(InstallationExchange, HappyPathCarriesTheDocumentAndAcknowledgesTheLease) {
  Link l(kInstallationInitializationDomain);
  auto done = std::async(std::launch::async, [&] {
    return InitializeInstallationTarget(base::Context::Background(), l.conn(), l.channel(),
                                        kEnvelope, l.Accepting(), "grant.token.text");
  });
  auto first = ASSERT_VALUE(l.controller.Read());
  EXPECT_EQ(first.Domain, kInstallationInitializationDomain);
  EXPECT_EQ(first.Phase, kPhaseTargetCommit);
  auto document = ASSERT_VALUE(decodeInstallationTargetInitialization(base::AsString(first.Body)));
  EXPECT_EQ(document.TargetServiceGrant, "grant.token.text");
  const std::string lease = "installation.lease.token";
  ASSERT_TRUE(l.controller.Send(kPhaseActiveLease, Text(lease)).ok());
  auto ack = ASSERT_VALUE(l.controller.Read());
  auto digest = base::crypto::Sha256(Text(lease));
  EXPECT_EQ(ack.Body, base::Bytes(digest.begin(), digest.end()));
  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(l.activatedLease, lease);
  ExpectApplicationRecordsFlow(l);
}

TEST(InstallationExchange, RegisteredPacketIsRefused) {
  Link l(kInstallationInitializationDomain);
  auto done = std::async(std::launch::async, [&] {
    return InitializeInstallationTarget(base::Context::Background(), l.conn(), l.channel(),
                                        kEnvelope, l.Accepting(), "grant");
  });
  ASSERT_TRUE(l.controller.Read());
  ASSERT_TRUE(l.controller
                  .SendPlaintext(testkit::RuntimeControllerPeer::Encode(
                      std::string(kInitializationDomain), "active_lease", Text("lease")))
                  .ok());
  EXPECT_ERROR(done.get(), ErrProofRejected);
  EXPECT_EQ(l.activations, 0);
  EXPECT_TRUE(l.channel()->closed());
}

TEST(InstallationExchange, OversizedGrantIsRefusedBeforeAnyWrite) {
  Link l(kInstallationInitializationDomain);
  EXPECT_ERROR(InitializeInstallationTarget(base::Context::Background(), l.conn(), l.channel(),
                                            kEnvelope, l.Accepting(),
                                            std::string(kMaxTargetServiceGrantBytes + 1, 'g')),
               ErrProofRejected);
  EXPECT_FALSE(l.channel()->closed());
  l.ExpectNothingWritten();
}

TEST(InitializationKnownAnswers, PacketEncodingMatchesTheIndependentScript) {
  const testkit::KnownAnswers answers(std::string(QS_SOURCE_ROOT) +
                                      "/companion/cspcustomeraccess/testdata/"
                                      "initialization_vectors.txt");
  ASSERT_FALSE(answers.empty());
  struct Case {
    std::string name;
    std::string_view domain, phase;
  } cases[] = {
      {"registered_target_commit", kInitializationDomain, kPhaseTargetCommit},
      {"registered_active_ack", kInitializationDomain, kPhaseActiveAck},
      {"installation_active_lease", kInstallationInitializationDomain, kPhaseActiveLease},
      {"installation_target_commit_300", kInstallationInitializationDomain, kPhaseTargetCommit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes body = answers.Bytes(c.name + "_body");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(ASSERT_VALUE(encodeInitializationPacket(c.domain, c.phase, body)),
              answers.Bytes(c.name));
    // And the reader takes the script's bytes as they are.
    Link l(c.domain);
    ASSERT_TRUE(l.controller.SendPlaintext(answers.Bytes(c.name)).ok());
    auto read = c.domain == kInitializationDomain
                    ? readInitialization(l.conn(), l.channel(), c.phase)
                    : readInstallationInitialization(l.conn(), l.channel(), c.phase);
    auto got = ASSERT_VALUE(std::move(read));
    EXPECT_EQ(base::Bytes(got.view().begin(), got.view().end()), body);
  }
}

}  // namespace
}  // namespace cspcustomeraccess
