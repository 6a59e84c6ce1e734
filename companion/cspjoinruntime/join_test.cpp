// The join runs over a real socket pair against the testkit agent peers
// (JoinAgent, EnrollAgent), with the real join flow manager and, for the
// enrollment, the vault-backed enrollment supervisor over a real vault.
#include "companion/cspjoinruntime/join.h"

#include <gtest/gtest.h>

#include "base/testing/manual_clock.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspenrollvault/vault_supervisor.h"
#include "companion/cspjoinruntime/join_internal.h"
#include "companion/cspjoinruntime/join_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/frame.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/enroll_agent.h"
#include "testkit/vault_enrollment.h"

namespace cspjoinruntime {
namespace {

using base::Error;
using cspjoinflow::CompanionEnrollmentContext;
using cspjoinflow::CompanionReconciliationContext;
using testing_util::JoinRuntimeTest;
using EnrollResult = base::Result<CompanionEnrollmentContext>;
using ReconcileResult = base::Result<CompanionReconciliationContext>;

class JoinTest : public JoinRuntimeTest {
 protected:
  EnrollResult Join(CompanionJoinConfig c, const std::function<void(testkit::FdStream&)>& agent) {
    return Run<EnrollResult>([&] { return RunCompanionJoin(conn.get(), c); }, agent);
  }
  ReconcileResult ReconciliationJoin(CompanionJoinConfig c,
                                     const std::function<void(testkit::FdStream&)>& agent) {
    return Run<ReconcileResult>([&] { return RunCompanionReconciliationJoin(conn.get(), c); },
                                agent);
  }
  // The agent up to its ready acknowledgement; the companion's answer to
  // anything after it is not awaited.
  std::function<void(testkit::FdStream&)> AgentToReadyAck(testkit::JoinAgent& a) {
    return [&a](testkit::FdStream& s) { ASSERT_FALSE(a.RunToReadyAck(s, s)); };
  }
  // Only the intent.
  std::function<void(testkit::FdStream&)> IntentOnly(testkit::JoinAgent& a) {
    return [this, &a](testkit::FdStream& s) {
      auto intent = ASSERT_VALUE(a.Intent());
      ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinIntent, intent));
      sentIntent = intent;
    };
  }
  // Whether the offer of the intent last sent is still pending: the manager
  // answers a byte-identical repeat with the same offer only then.
  bool OfferPending() {
    return manager->AcceptIntent(sentIntent, fx.AgentBinding(), grant, now).has_value();
  }
  std::unique_ptr<testkit::JoinAgent> Agent(
      const std::function<void(cspwire::JoinIntentBody&)>& edit = {}) {
    cspwire::JoinIntentBody intent = fx.intent;
    if (edit) edit(intent);
    return std::make_unique<testkit::JoinAgent>(fx.agentKey.privateKey.view(), intent);
  }

  base::Bytes sentIntent;
};

TEST_F(JoinTest, TimeoutIsNormalised) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Row {
    nanoseconds given, used;
  } rows[] = {{nanoseconds(0), seconds(300)},
              {nanoseconds(-1), seconds(300)},
              {seconds(301), seconds(300)},
              {seconds(300), seconds(300)},
              {nanoseconds(1), nanoseconds(1)}};
  for (const Row& row : rows) EXPECT_EQ(NormalizedTimeout(row.given), row.used);

  // The deadline comes from the deadline clock, never from Now, and goes on return.
  const base::ContinuousTime start = base::SystemContinuousClock().Now() + seconds(1000);
  base::ManualContinuousClock clock(start);
  CompanionJoinConfig c = Config();
  c.Timeout = seconds(301);
  c.DeadlineClock = &clock;
  auto got = Join(c, [](testkit::FdStream& s) { s.CloseWrite(); });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), cspwire::ErrFrameHeaderUnavailable));
  auto deadlines = conn->Deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[0], start + seconds(300));
  EXPECT_EQ(deadlines[1], std::nullopt);
}

TEST_F(JoinTest, OneNanosecondTimesOutTheFirstRead) {
  CompanionJoinConfig c = Config();
  c.Timeout = std::chrono::nanoseconds(1);
  auto got = Join(c, [](testkit::FdStream&) {});
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), cspwire::ErrFrameHeaderTruncated))
      << testkit::ErrorOf(got);
}

TEST_F(JoinTest, ConfigurationIsCheckedBeforeAnyRead) {
  struct Row {
    const char* name;
    std::function<void(CompanionJoinConfig&)> edit;
  } rows[] = {
      {"zero grant digest", [](CompanionJoinConfig& c) { c.EffectiveGrantDigest.assign(32, 0); }},
      {"short grant digest", [](CompanionJoinConfig& c) { c.EffectiveGrantDigest.resize(31); }},
      {"no manager", [](CompanionJoinConfig& c) { c.Manager = nullptr; }},
      {"no consent", [](CompanionJoinConfig& c) { c.Confirm = {}; }},
      {"no authenticator", [](CompanionJoinConfig& c) { c.AuthenticateIntent = {}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CompanionJoinConfig c = Config();
    row.edit(c);
    EXPECT_TRUE(base::Is(testkit::ErrorOf(RunCompanionJoin(conn.get(), c)), ErrJoinConfiguration));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(RunCompanionReconciliationJoin(conn.get(), c)),
                         ErrReconciliationJoinConfiguration));
  }
  EXPECT_TRUE(conn->Deadlines().empty()) << "nothing set, nothing read";
}

TEST_F(JoinTest, AJoinAndItsEnrollmentEndCommittedInTheVault) {
  testkit::VaultEnrollment e;  // the same fixture values, and the supervisor's consents
  platform::ScratchDir scratch;
  auto store = ASSERT_VALUE(
      cspvault::Store::Create(scratch / "vault", cspsupervisor::testing_util::kPassphrase,
                              base::WallTime::FromUnixMillis(1700000000000), {}));
  auto persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(store));
  cspenrollvault::VaultEnrollmentSupervisor supervisor(*persistence, e.Consents(), e.attachment,
                                                       e.boot, e.wall);
  manager = testkit::NewJoinManager(e.fx, base::ByteView(e.boot.data(), e.boot.size()));

  testkit::JoinAgent join(e.fx.agentKey.privateKey.view(), e.fx.intent);
  Error enrolled = Run<Error>(
      [&]() -> Error {
        auto ctx = RunCompanionJoin(conn.get(), Config());
        if (!ctx) return ctx.error();
        cspenrollflow::CompanionConfig fc;
        fc.Context = std::move(*ctx);
        fc.Supervisor = &supervisor;
        fc.AttachmentID = e.attachment;
        fc.Agent = e.agent;
        fc.Companion = e.companion;
        fc.CompanionPrivate = e.fx.companionKey.privateKey.Clone();
        fc.ServerSetup.PublicBytes = e.setup.PublicBytes;
        fc.ServerSetup.SecretBytes = e.setup.SecretBytes.Clone();
        fc.ServerSetup.ID = e.setup.ID;
        fc.CredentialGeneration = 1;
        auto flow = cspenrollflow::Companion::New(std::move(fc));
        if (!flow) return flow.error();
        Error err = RunCompanionEnrollmentWithClock(
            conn.get(), flow->get(), std::chrono::seconds(30), [&] { return e.now; }, e.request);
        EXPECT_TRUE((*flow)->AgentConfirmationWiped()) << "closed on return";
        return err;
      },
      [&](testkit::FdStream& s) {
        ASSERT_FALSE(join.RunToReadyAck(s, s));
        testkit::EnrollAgent agent(e.password, e.agent, e.companion, join.TranscriptHash(),
                                   join.Keys().AgentConfirmation.view());
        ASSERT_FALSE(agent.RunOverStream(join, s, s));
      });
  ASSERT_FALSE(enrolled) << enrolled;
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(manager->State(summaries[0].OfferID).first, cspjoinflow::kStateOpaqueEnrolling);
  // Two runs, each setting its deadline and removing it.
  auto deadlines = conn->Deadlines();
  ASSERT_EQ(deadlines.size(), 4u);
  EXPECT_EQ(deadlines[1], std::nullopt);
  EXPECT_EQ(deadlines[3], std::nullopt);

  auto [record, found] =
      store.Get(cspsupervisor::enrollmentStateID(e.attachment, base::ByteView(e.boot)));
  ASSERT_TRUE(found);
  EXPECT_EQ(ASSERT_VALUE(cspsupervisor::decodeEnrollmentState(record)).State,
            cspsupervisor::kStateAwaitingChannel);
  auto head = ASSERT_VALUE(cspsupervisor::loadCompanionCredentialHead(
      store, e.fx.intent.Realm, e.agent.Fingerprint, e.companion.Fingerprint));
  EXPECT_EQ(head.Head.Pending.Generation, 1u);
}

TEST_F(JoinTest, TheEnrollmentClosesItsFlowOnAWrongFrame) {
  testkit::VaultEnrollment e;
  platform::ScratchDir scratch;
  auto store = ASSERT_VALUE(
      cspvault::Store::Create(scratch / "vault", cspsupervisor::testing_util::kPassphrase,
                              base::WallTime::FromUnixMillis(1700000000000), {}));
  auto persistence = ASSERT_VALUE(cspsupervisor::NewVaultPersistence(store));
  cspenrollvault::VaultEnrollmentSupervisor supervisor(*persistence, e.Consents(), e.attachment,
                                                       e.boot, e.wall);
  manager = testkit::NewJoinManager(e.fx, base::ByteView(e.boot.data(), e.boot.size()));
  testkit::JoinAgent join(e.fx.agentKey.privateKey.view(), e.fx.intent);
  bool closed = false;
  Error err = Run<Error>(
      [&]() -> Error {
        auto ctx = RunCompanionJoin(conn.get(), Config());
        if (!ctx) return ctx.error();
        cspenrollflow::CompanionConfig fc;
        fc.Context = std::move(*ctx);
        fc.Supervisor = &supervisor;
        fc.AttachmentID = e.attachment;
        fc.Agent = e.agent;
        fc.Companion = e.companion;
        fc.CompanionPrivate = e.fx.companionKey.privateKey.Clone();
        fc.ServerSetup.PublicBytes = e.setup.PublicBytes;
        fc.ServerSetup.SecretBytes = e.setup.SecretBytes.Clone();
        fc.ServerSetup.ID = e.setup.ID;
        fc.CredentialGeneration = 1;
        auto flow = cspenrollflow::Companion::New(std::move(fc));
        if (!flow) return flow.error();
        Error r = RunCompanionEnrollmentWithClock(
            conn.get(), flow->get(), {}, [&] { return e.now; }, e.request);
        closed = (*flow)->AgentConfirmationWiped();
        return r;
      },
      [&](testkit::FdStream& s) {
        ASSERT_FALSE(join.RunToReadyAck(s, s));
        ASSERT_TRUE(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinTransport));  // the consent
        ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinNoise1, base::Bytes(32, 1)));
      });
  EXPECT_EQ(err.Message(), "unexpected protocol frame");
  EXPECT_TRUE(closed);
  EXPECT_EQ(conn->Deadlines().back(), std::nullopt);
}

TEST_F(JoinTest, EnrollmentConfigurationIsChecked) {
  EXPECT_TRUE(base::Is(RunCompanionEnrollmentWithClock(nullptr, nullptr, {}, {}, {}),
                       ErrEnrollmentConfiguration));
  EXPECT_TRUE(base::Is(RunCompanionEnrollmentWithClock(conn.get(), nullptr, {}, {}, {}),
                       ErrEnrollmentConfiguration));
}

// Effects that do not commit exactly once fail the offer step; one that
// commits and then reports its own error leaves no offer pending.
TEST_F(JoinTest, TheOfferCommitRunsExactlyOnceUnderTheEffect) {
  Error second;
  struct Row {
    const char* name;
    AuthorityEffect effect;
    bool commits;
  } rows[] = {
      {"never commits", [](const CommitStep&) { return Error(); }, false},
      {"commits twice",
       [&](const CommitStep& step) {
         Error first = step(now);
         second = step(now);
         return first;
       },
       true},
      {"errs after its commit",
       [&](const CommitStep& step) {
         EXPECT_FALSE(step(now));
         return Error::New("registry authority changed");
       },
       true},
      {"errs without committing",
       [](const CommitStep&) { return Error::New("registry authority changed"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
    effect = row.effect;
    auto a = Agent();
    auto got = Join(Config(), IntentOnly(*a));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrJoinOfferTransport)) << testkit::ErrorOf(got);
    EXPECT_EQ(conn->writes.load(), 0) << "no offer sent";
    // A committed offer is aborted (asking again would make one where none was).
    if (row.commits) {
      EXPECT_FALSE(OfferPending());
    }
  }
  EXPECT_TRUE(base::Is(second, ErrAuthorityEffectRepeated));
}

TEST_F(JoinTest, TheNoiseCommitRunsUnderTheSameEffect) {
  int calls = 0;
  effect = [&](const CommitStep& step) {
    // The second commit is the Noise step: refuse it.
    if (++calls == 2) return Error::New("authority no longer current");
    return step(now);
  };
  auto a = Agent();
  auto got = Join(Config(), [&](testkit::FdStream& s) {
    auto intent = ASSERT_VALUE(a->Intent());
    sentIntent = intent;
    ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinIntent, intent));
    auto offer = ASSERT_VALUE(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinOffer));
    ASSERT_FALSE(a->AcceptOffer(offer.Payload));
    ASSERT_FALSE(
        cspwire::WriteFrame(&s, cspwire::KindJoinNoise1, ASSERT_VALUE(a->NoiseMessage1())));
  });
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrJoinNoiseTransport));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(OfferPending()) << "aborted";
}

TEST_F(JoinTest, AuthenticationFailuresReachAPersonOnlyThroughTheEnrollmentJoin) {
  struct Row {
    const char* name;
    Error given;
    std::function<void(const Error&)> join;  // what RunCompanionJoin returns
  } rows[] = {
      {"receipt window", NewAuthenticationFailure(AuthenticationReceiptWindow),
       [](const Error& got) {
         const auto* f = base::As<AuthenticationFailure>(got);
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->Kind, AuthenticationReceiptWindow);
         EXPECT_EQ(got.Message(),
                   "Pairing blocked: the Registry identity response exceeded its receipt "
                   "lifetime or the time source became unavailable.");
       }},
      {"wrapped authority change",
       base::Wrap(NewAuthenticationFailure(AuthenticationAuthorityChanged), "lookup"),
       [](const Error& got) {
         ASSERT_NE(base::As<AuthenticationFailure>(got), nullptr);
         EXPECT_EQ(base::As<AuthenticationFailure>(got)->Kind, AuthenticationAuthorityChanged);
         EXPECT_EQ(got.Message(),
                   "Pairing blocked: the Registry authority changed or became unavailable "
                   "during the identity check.");
       }},
      {"anything else", Error::New("registry said 42"),
       [](const Error& got) {
         EXPECT_EQ(got.Message(), "Companion join Agent authentication failed");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CompanionJoinConfig c = Config();
    c.AuthenticateIntent = [&](base::ByteView,
                               cspjoinflow::Time) -> base::Result<AuthenticatedBinding> {
      return base::Fail(row.given);
    };
    FreshPair();
    auto a = Agent();
    row.join(testkit::ErrorOf(Join(c, IntentOnly(*a))));
    FreshPair();
    auto b = Agent();
    EXPECT_EQ(testkit::ErrorOf(ReconciliationJoin(c, IntentOnly(*b))).Message(),
              "Companion reconciliation Join Agent authentication failed");
  }
}

TEST_F(JoinTest, AnInvalidAuthenticatedBindingIsRefused) {
  cspidentity::Binding wrong = fx.AgentBinding();
  wrong.Fingerprint = base::NullableBytes(base::Bytes(32, 9));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(NewAuthenticatedBinding([](const CommitStep&) { return Error(); }, wrong)),
      ErrAuthenticatedBinding));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewAuthenticatedBinding({}, fx.AgentBinding())),
                       ErrAuthenticatedBinding));
  EXPECT_TRUE(base::Is(
      AuthenticatedBinding().AuthorizeNoiseEffect([](cspjoinflow::Time) { return Error(); }),
      ErrAuthorityEffectUnavailable));

  CompanionJoinConfig c = Config();
  c.AuthenticateIntent = [](base::ByteView, cspjoinflow::Time) {
    return base::Result<AuthenticatedBinding>(AuthenticatedBinding());
  };
  auto a = Agent();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Join(c, IntentOnly(*a))), ErrJoinAgentAuthentication));
}

TEST_F(JoinTest, AuthenticationFailureTexts) {
  for (AuthenticationFailureKind kind : {0, 6, 255}) {
    EXPECT_EQ(AuthenticationFailure(kind).Message(),
              "Pairing blocked: the identity check could not be completed.");
  }
  EXPECT_EQ(AuthenticationFailureText(nullptr),
            "Pairing blocked: the identity check could not be completed.");
  EXPECT_EQ(AuthenticationFailure(1).Message(),
            "Pairing blocked: the Registry identity request could not be prepared.");
  EXPECT_EQ(AuthenticationFailure(2).Message(),
            "Pairing blocked: the Registry identity response could not be obtained.");
  EXPECT_EQ(AuthenticationFailure(4).Message(),
            "Pairing blocked: the Registry identity response did not pass signature, binding or "
            "validity checks.");
}

TEST_F(JoinTest, OnlyPersonFacingErrorsPassTheProductFilter) {
  const Error label = ErrEnrollmentConsentPreparation;
  Error time = cspregistryv2::newTimeReferenceError(cspregistryv2::kTimeKindFreshness);
  Error clock = cspconnectioninfo::ClockValidity(true, true);
  struct Row {
    const char* name;
    Error given;
    std::function<bool(const Error&)> want;
  } rows[] = {
      {"time reference", base::Wrap(time, "begin"),
       [&](const Error& e) {
         return base::As<cspregistryv2::TimeReferenceError>(e) && e.Message() == time.Message();
       }},
      {"clock validity", base::Wrap(clock, "begin"),
       [&](const Error& e) {
         return base::As<cspconnectioninfo::ClockValidityError>(e) &&
                e.Message() == clock.Message();
       }},
      {"cancelled", base::Wrap(base::ErrCanceled, "begin"),
       [](const Error& e) { return e.SameAs(base::ErrCanceled); }},
      {"cancelled and past its deadline",
       base::Join({base::ErrDeadlineExceeded, base::ErrCanceled}),
       [](const Error& e) { return e.SameAs(base::ErrCanceled); }},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "begin"),
       [](const Error& e) { return e.SameAs(base::ErrDeadlineExceeded); }},
      {"other", Error::New("vault said no"),
       [&](const Error& e) { return e.Message() == label.Message(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.want(productE2EEnrollmentError(label, row.given)));
  }
}

TEST_F(JoinTest, DisplayOnlyReviewCannotAttestAComparison) {
  // With a SAS claimed as compared: refused, with the step's text.
  mechanism = std::string(cspjoinflow::kDisplayedWithoutHumanComparison);
  comparedSAS = "ABCD1234";
  auto a = Agent();
  auto got = Join(Config(), AgentToReadyAck(*a));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrJoinConsent));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(manager->State(summaries[0].OfferID).first, cspjoinflow::kStateFailedClosed);
  EXPECT_TRUE(
      base::Is(finishCompanionSASReview(*manager, "x", mechanism, now, summaries[0].OfferID),
               ErrDisplayOnlyComparison));

  // With nothing claimed: confirmed without the comparison.
  FreshPair();
  manager = testkit::NewJoinManager(fx, boot);
  comparedSAS = "";
  auto b = Agent();
  auto ctx = ASSERT_VALUE(Join(Config(), AgentToReadyAck(*b)));
  EXPECT_EQ(manager->State(ctx.Offer.OfferID).first, cspjoinflow::kStateOpaqueEnrolling);
  ctx.Transport->Close();
}

TEST_F(JoinTest, RefusedOrFailedConsentAbortsTheOffer) {
  struct Row {
    const char* name;
    bool accepted;
    Error err;
    std::optional<std::string> sas;
  } rows[] = {
      {"refused", false, Error(), std::nullopt},
      {"callback error", true, Error::New("dialog crashed"), std::nullopt},
      {"wrong SAS", true, Error(), "ZZZZZZZZ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
    summaries.clear();
    consent = row.accepted;
    consentError = row.err;
    comparedSAS = row.sas;
    auto a = Agent();
    EXPECT_TRUE(base::Is(testkit::ErrorOf(Join(Config(), AgentToReadyAck(*a))), ErrJoinConsent));
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
    auto b = Agent([](cspwire::JoinIntentBody& i) {
      i.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
    });
    EXPECT_TRUE(base::Is(testkit::ErrorOf(ReconciliationJoin(Config(), AgentToReadyAck(*b))),
                         ErrReconciliationJoinConsent));
    ASSERT_FALSE(summaries.empty());
    const auto state = manager->State(summaries.back().OfferID).first;
    EXPECT_TRUE(state == cspjoinflow::kStateFailedClosed || state == cspjoinflow::kStateDenied)
        << state;
  }
}

TEST_F(JoinTest, AReconciliationJoinHandsOverItsContext) {
  auto a = Agent([](cspwire::JoinIntentBody& i) {
    i.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
  });
  auto ctx = ASSERT_VALUE(ReconciliationJoin(Config(), AgentToReadyAck(*a)));
  EXPECT_EQ(manager->State(ctx.Offer.OfferID).first, cspjoinflow::kStateReconcilingPrepared);
  EXPECT_EQ(base::ToBytes(ctx.T0), a->T0());
  EXPECT_EQ(ctx.TranscriptHash, a->TranscriptHash());
  // The transport is the join's: the agent's seal opens on the companion's side.
  auto sealed = ASSERT_VALUE(a->Seal(base::AsBytes("settle")));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(ctx.Transport->Decrypt(sealed, ctx.T0)).view()), "settle");
  ctx.Transport->Close();
  // An enrollment-mode join cannot end as a reconciliation.
  FreshPair();
  manager = testkit::NewJoinManager(fx, boot);
  auto b = Agent();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(ReconciliationJoin(Config(), AgentToReadyAck(*b))),
                       cspjoinflow::ErrReconciliationTransport));
}

TEST_F(JoinTest, AFrameOfTheWrongKindIsTheReadersErrorAndAbortsTheOffer) {
  auto a = Agent();
  auto got = Join(Config(), [&](testkit::FdStream& s) {
    auto intent = ASSERT_VALUE(a->Intent());
    sentIntent = intent;
    ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinIntent, intent));
    ASSERT_TRUE(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinOffer));
    ASSERT_FALSE(cspwire::WriteFrame(&s, cspwire::KindJoinTransport, base::Bytes(32, 1)));
  });
  EXPECT_EQ(testkit::ErrorOf(got).Message(), "unexpected protocol frame");
  EXPECT_FALSE(OfferPending());
  EXPECT_EQ(conn->Deadlines().back(), std::nullopt);
}

// ---- Customer runtime policy and presentation -------------------------------------

class PolicyJoinTest : public JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    reserved = ASSERT_VALUE(world.Admission()->VerifyReservation(
        world.Reservation(world.ReservationClaims()), world.Bounds()));
  }
  std::unique_ptr<testkit::JoinAgent> PolicyAgent() {
    return Agent([](cspwire::JoinIntentBody& i) { i.CustomerRuntimeVersion = 1; });
  }
  // The agent up to the policy frame, then nothing more.
  std::function<void(testkit::FdStream&)> WithPolicy(testkit::JoinAgent& a) {
    return [&a](testkit::FdStream& s) {
      ASSERT_FALSE(a.RunToReadyAck(s, s));
      ASSERT_FALSE(a.SendRuntimePolicy(s, "aGVhZA.Ym9keQ.c2ln"));
    };
  }
  cspcustomeraccess::testing::RuntimeWorld world;
  cspcustomeraccess::ReservedPolicy reserved;
  std::vector<std::string> policies;
};

TEST_F(PolicyJoinTest, ACurrentReservationPassesAndTheJoinEnds) {
  CompanionJoinConfig c = Config();
  c.VerifyRuntimePolicy =
      [&](const cspjoinflow::OfferSummary& s, const cspidentity::Binding& b, base::ByteView intent,
          const std::string& policy) -> base::Result<cspcustomeraccess::ReservedPolicy> {
    EXPECT_TRUE(s.HasCustomerRuntimePolicy);
    EXPECT_TRUE(b.Equal(fx.AgentBinding()));
    EXPECT_FALSE(intent.empty());
    policies.push_back(policy);
    return reserved;
  };
  auto a = PolicyAgent();
  auto ctx = ASSERT_VALUE(Join(c, WithPolicy(*a)));
  EXPECT_EQ(policies, std::vector<std::string>{"aGVhZA.Ym9keQ.c2ln"});
  EXPECT_TRUE(ctx.Offer.HasCustomerRuntimePolicy);
  ctx.Transport->Close();
}

TEST_F(PolicyJoinTest, AReservationThatEndsDuringConsentEndsTheJoinWhateverTheAnswer) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
    world.clock->Set(100 * cspcustomeraccess::testing::kSecondNS);
    reserved = ASSERT_VALUE(world.Admission()->VerifyReservation(
        world.Reservation(world.ReservationClaims()), world.Bounds()));
    CompanionJoinConfig c = Config();
    c.VerifyPendingRuntimePolicy = [&](const cspjoinflow::OfferSummary&,
                                       const cspidentity::Binding&, base::ByteView,
                                       const std::string&) {
      return base::Result<cspcustomeraccess::PendingPolicy>(
          cspcustomeraccess::RegisteredPendingPolicy(reserved));
    };
    consent = accepted;
    // The person takes longer than the reservation lives.
    OnConfirm = [&] { world.clock->Advance(std::chrono::hours(1)); };
    auto a = PolicyAgent();
    auto got = Join(c, WithPolicy(*a));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(got), ErrReservationExpiredDuringConsent))
        << testkit::ErrorOf(got);
    EXPECT_EQ(summaries.size(), 1u);
    summaries.clear();
  }
}

TEST_F(PolicyJoinTest, VerifierChoiceAndStaleReservations) {
  auto both = [&](CompanionJoinConfig& c) {
    c.VerifyRuntimePolicy = [&](auto&&...) {
      return base::Result<cspcustomeraccess::ReservedPolicy>(reserved);
    };
    c.VerifyPendingRuntimePolicy = [&](auto&&...) {
      return base::Result<cspcustomeraccess::PendingPolicy>(
          cspcustomeraccess::RegisteredPendingPolicy(reserved));
    };
  };
  struct Row {
    const char* name;
    std::function<void(CompanionJoinConfig&)> edit;
    bool sendPolicy;
    Error want;
  } rows[] = {
      {"both verifiers", both, false, ErrPolicyVerifierUnavailable},
      {"no verifier", [](CompanionJoinConfig&) {}, false, ErrPolicyVerifierUnavailable},
      {"verifier refuses",
       [](CompanionJoinConfig& c) {
         c.VerifyRuntimePolicy = [](auto&&...) -> base::Result<cspcustomeraccess::ReservedPolicy> {
           return base::Fail("reservation signature rejected");
         };
       },
       true, ErrReservationRejected},
      {"reserved policy not current",
       [&](CompanionJoinConfig& c) {
         c.VerifyRuntimePolicy = [&](auto&&...) {
           world.clock->Advance(std::chrono::hours(1));
           return base::Result<cspcustomeraccess::ReservedPolicy>(reserved);
         };
       },
       true, ErrReservationRejected},
      {"pending policy of no kind",
       [](CompanionJoinConfig& c) {
         c.VerifyPendingRuntimePolicy = [](auto&&...) {
           return base::Result<cspcustomeraccess::PendingPolicy>(
               cspcustomeraccess::PendingPolicy());
         };
       },
       true, ErrReservationRejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    manager = testkit::NewJoinManager(fx, boot);
    world.clock->Set(100 * cspcustomeraccess::testing::kSecondNS);
    reserved = ASSERT_VALUE(world.Admission()->VerifyReservation(
        world.Reservation(world.ReservationClaims()), world.Bounds()));
    CompanionJoinConfig c = Config();
    row.edit(c);
    auto a = PolicyAgent();
    auto got = Join(c, row.sendPolicy ? WithPolicy(*a) : AgentToReadyAck(*a));
    EXPECT_TRUE(base::Is(testkit::ErrorOf(got), row.want)) << testkit::ErrorOf(got);
    EXPECT_TRUE(summaries.empty()) << "no consent asked";
  }
}

TEST_F(PolicyJoinTest, APresentationInThreeFragmentsIsReadBeforeTheConsent) {
  auto package = ASSERT_VALUE(csppresentation::New(
      "aGVhZA.Ym9keQ.c2ln", base::NullableBytes(base::Bytes(30000, 0xab)), base::NullableBytes()));
  auto fragments = ASSERT_VALUE(package.Fragments());
  ASSERT_EQ(fragments.size(), 3u);
  int received = 0;
  CompanionJoinConfig c = Config();
  c.ReceivePresentation = [&](const cspjoinflow::OfferSummary&, const cspidentity::Binding&,
                              const csppresentation::Package& p) {
    ++received;
    EXPECT_EQ(p.Bytes(), package.Bytes());
    EXPECT_TRUE(summaries.empty()) << "before the consent";
  };
  auto a = Agent(
      [&](cspwire::JoinIntentBody& i) { i.PresentationSHA256 = base::ByteView(package.SHA256()); });
  auto ctx = ASSERT_VALUE(Join(c, [&](testkit::FdStream& s) {
    ASSERT_FALSE(a->RunToReadyAck(s, s));
    ASSERT_FALSE(a->SendPresentation(s, fragments));
  }));
  EXPECT_EQ(received, 1);
  EXPECT_EQ(summaries.size(), 1u);
  ctx.Transport->Close();
}

}  // namespace
}  // namespace cspjoinruntime
