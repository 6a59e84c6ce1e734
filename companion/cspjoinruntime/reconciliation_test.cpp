// Prepared reconciliation over a real socket pair: the reconciliation join
// and then the reconciliation itself against the testkit agent peers
// (JoinAgent, ReconcileAgent), over a real vault holding an interrupted
// enrollment.
#include "companion/cspjoinruntime/reconciliation.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "companion/cspjoinruntime/join.h"
#include "companion/cspjoinruntime/join_testing.h"
#include "companion/cspjoinruntime/reconciliation_blob.h"
#include "companion/cspreconcile/cspreconcile_testing.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspsupervisor/reconcile_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/reconcile_agent.h"

namespace cspjoinruntime {
namespace {

using base::Error;
using cspreconcile::Candidate;
using cspsupervisor::ReconcileID;

// Counts calls and commits nothing.
class RecordingPersistence final : public ReconciliationPersistence {
 public:
  base::Result<cspsupervisor::VaultPersistence::Reconciled> ReconcilePreparedEnrollments(
      std::span<const Candidate> candidates, base::ByteView, const cspreconcile::RequestBody&,
      base::ByteView, const cspidentity::Binding&, const cspidentity::Binding&,
      base::WallTime) override {
    ++reconciles;
    seen = candidates.size();
    return base::Fail("stand-in persistence commits nothing");
  }
  Error CompletePreparedReconciliationCleanup(const ReconcileID&, base::WallTime) override {
    ++completions;
    return Error();
  }
  int reconciles = 0, completions = 0;
  std::size_t seen = 0;
};

// The vault's, except that completing the clean-up fails.
class FailingCompletion final : public ReconciliationPersistence {
 public:
  explicit FailingCompletion(cspsupervisor::VaultPersistence& v) : vault_(v) {}
  base::Result<cspsupervisor::VaultPersistence::Reconciled> ReconcilePreparedEnrollments(
      std::span<const Candidate> candidates, base::ByteView companionPrivate,
      const cspreconcile::RequestBody& request, base::ByteView requestDigest,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion,
      base::WallTime now) override {
    return vault_.ReconcilePreparedEnrollments(candidates, companionPrivate, request, requestDigest,
                                               agent, companion, now);
  }
  Error CompletePreparedReconciliationCleanup(const ReconcileID&, base::WallTime) override {
    ++completions;
    return Error::New("vault unreachable");
  }
  int completions = 0;

 private:
  VaultReconciliation vault_;
};

class ReconciliationTest : public cspsupervisor::testing_util::ReconcileVaultTest {
 protected:
  void SetUp() override {
    ReconcileVaultTest::SetUp();
    FreshPair();
  }
  void FreshPair() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn = std::make_unique<testing_util::RecordingConn>(
        ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0]))));
    peer = std::make_unique<testkit::FdStream>(fds[1]);
  }

  // The agent's request for `candidates` at the reconciliation time.
  cspreconcile::RequestBody RequestFor(const std::vector<Candidate>& candidates,
                                       std::int64_t issuedOffsetMS = -1000,
                                       std::int64_t windowMS = 300000) {
    const std::int64_t now = ASSERT_VALUE(ReconcileTime().UnixMillis());
    cspreconcile::RequestBody body;
    body.Domain = std::string(cspreconcile::kRequestDomain);
    body.Version = 1;
    body.Kind = std::string(cspreconcile::kRequestKind);
    body.TranscriptHash = base::NullableBytes(base::ByteView(join->TranscriptHash()));
    body.Challenge = base::NullableBytes(base::Bytes(32, 0xE2));
    body.IssuedAtMS = static_cast<std::uint64_t>(now + issuedOffsetMS);
    body.DeadlineMS = body.IssuedAtMS + static_cast<std::uint64_t>(windowMS);
    body.AgentFingerprint = e.agent.Fingerprint;
    body.CompanionFingerprint = e.companion.Fingerprint;
    for (const auto& c : candidates)
      body.Candidates.push_back(
          {base::NullableBytes(base::ByteView(ASSERT_VALUE(cspreconcile::CandidateDigest(c)))),
           c.EnrollmentID, c.CredentialGeneration, c.CredentialIdentifier, c.LoginHandle});
    return body;
  }

  CompanionJoinConfig JoinConfig(cspjoinflow::Manager& m) {
    CompanionJoinConfig c;
    c.Manager = &m;
    c.EffectiveGrantDigest = base::Bytes(32, 0x33);
    c.Confirm = [](const cspjoinflow::OfferSummary&, const std::string& sas,
                   const std::array<std::uint8_t, 32>&) {
      return std::make_tuple(sas, std::string("numeric_comparison"), true, Error());
    };
    c.AuthenticateIntent = [this](base::ByteView, cspjoinflow::Time) {
      return NewAuthenticatedBinding([this](const CommitStep& step) { return step(JoinNow()); },
                                     e.agent);
    };
    c.Now = [this] { return JoinNow(); };
    return c;
  }
  cspjoinflow::Time JoinNow() const {
    return cspjoinflow::Time::FromUnixNanos(static_cast<std::int64_t>(e.fx.intent.IssuedAtMS) *
                                            1000000);
  }

  CompanionPreparedReconciliationConfig Config(cspjoinflow::CompanionReconciliationContext ctx,
                                               ReconciliationPersistence& p) {
    CompanionPreparedReconciliationConfig c;
    c.Context = std::move(ctx);
    c.Persistence = &p;
    c.Agent = e.agent;
    c.Companion = e.companion;
    c.CompanionPrivate = e.fx.companionKey.privateKey.Clone();
    c.Now = [this] { return ReconcileTime(); };
    c.RevokeAttachments = [this](std::vector<ReconcileID> ids) {
      revoked.push_back(ids);
      return revokeError;
    };
    return c;
  }

  // The reconciliation join and then the reconciliation on the companion's
  // task, `agent` on this one after its side of the join.
  Error Run(ReconciliationPersistence& p, const std::function<void(testkit::FdStream&)>& agent,
            const std::function<void(CompanionPreparedReconciliationConfig&)>& edit = {}) {
    manager = testkit::NewJoinManager(e.fx, Boot());
    cspwire::JoinIntentBody intent = e.fx.intent;
    intent.Mode = std::string(cspwire::kJoinModeReconcilePrepared);
    join = std::make_unique<testkit::JoinAgent>(e.fx.agentKey.privateKey.view(), intent);
    Error result;
    std::jthread companion([&] {
      auto ctx = RunCompanionReconciliationJoin(conn.get(), JoinConfig(*manager));
      if (!ctx) {
        result = ctx.error();
      } else {
        CompanionPreparedReconciliationConfig c = Config(std::move(*ctx), p);
        if (edit) edit(c);
        result = RunCompanionPreparedReconciliation(conn.get(), std::move(c));
      }
      conn->CloseWrite();  // the agent sees the end of what was sent
    });
    Error joined = join->RunToReadyAck(*peer, *peer);
    EXPECT_FALSE(joined) << joined;
    if (!joined) agent(*peer);
    peer->CloseWrite();  // a companion still reading sees the end
    companion.join();
    return result;
  }

  std::unique_ptr<testing_util::RecordingConn> conn;
  std::unique_ptr<testkit::FdStream> peer;
  std::unique_ptr<cspjoinflow::Manager> manager;
  std::unique_ptr<testkit::JoinAgent> join;
  std::vector<std::vector<ReconcileID>> revoked;
  Error revokeError;
};

TEST_F(ReconciliationTest, AWholeReconciliationEndsWithAResponseTheAgentVerifies) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  VaultReconciliation vault(Persistence());
  base::Result<cspreconcile::ResponseBody> response = base::Fail("not read");
  Error err = Run(vault, [&](testkit::FdStream& s) {
    testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
    ASSERT_FALSE(agent.Send(s, RequestFor({c}), {c}));
    response = agent.ReadResponse(s, e.companion.IdentityKey);
  });
  ASSERT_FALSE(err) << err;
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(response->Outcomes.size(), 1u);
  EXPECT_EQ(response->Outcomes[0].State, cspreconcile::kStatePendingCleared);
  ReconcileID attachment{};
  std::copy_n(c.AttachmentID.begin(), 32, attachment.begin());
  EXPECT_EQ(revoked, std::vector<std::vector<ReconcileID>>{{attachment}});
  EXPECT_TRUE(ASSERT_VALUE(Persistence().PendingPreparedReconciliationCleanup()).empty())
      << "the clean-up completed";
  EXPECT_EQ(conn->Deadlines().back(), std::nullopt);
}

TEST_F(ReconciliationTest, AFailedRevocationLeavesTheCleanupPendingAndSendsNothing) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  VaultReconciliation vault(Persistence());
  revokeError = Error::New("supervisor busy");
  Error afterwards;
  Error err = Run(vault, [&](testkit::FdStream& s) {
    testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
    ASSERT_FALSE(agent.Send(s, RequestFor({c}), {c}));
    afterwards = testkit::ErrorOf(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinTransport));
  });
  EXPECT_TRUE(base::Is(err, ErrCleanupPending)) << err;
  EXPECT_TRUE(base::Is(afterwards, cspwire::ErrFrameHeaderUnavailable)) << "no response";
  EXPECT_EQ(ASSERT_VALUE(Persistence().PendingPreparedReconciliationCleanup()).size(), 1u);
}

// The response goes out only after the clean-up completed.
TEST_F(ReconciliationTest, AFailedCompletionAfterTheRevocationSendsNothing) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  FailingCompletion p(Persistence());
  Error afterwards;
  Error err = Run(p, [&](testkit::FdStream& s) {
    testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
    ASSERT_FALSE(agent.Send(s, RequestFor({c}), {c}));
    afterwards = testkit::ErrorOf(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinTransport));
  });
  EXPECT_TRUE(base::Is(err, ErrCleanupCompletionUnknown)) << err;
  EXPECT_EQ(p.completions, 1);
  EXPECT_EQ(revoked.size(), 1u) << "revoked before the completion";
  EXPECT_TRUE(base::Is(afterwards, cspwire::ErrFrameHeaderUnavailable)) << "no response";
  EXPECT_EQ(ASSERT_VALUE(Persistence().PendingPreparedReconciliationCleanup()).size(), 1u);
}

TEST_F(ReconciliationTest, AnUnanswerableDeadlineIsRefusedBeforeAnyCommit) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  struct Row {
    const char* name;
    std::int64_t issuedOffsetMS, windowMS;
  } rows[] = {
      // Verifies (the agent's clock may run ahead) but lies beyond 300 s.
      {"deadline more than 300 s away", 20000, 290000},
      // Verifies (deadline not before now) but leaves no time to answer.
      {"deadline now", -300000, 300000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshPair();
    RecordingPersistence p;
    Error afterwards;
    Error err = Run(p, [&](testkit::FdStream& s) {
      testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
      ASSERT_FALSE(agent.Send(s, RequestFor({c}, row.issuedOffsetMS, row.windowMS), {c}));
      afterwards = testkit::ErrorOf(cspwire::ReadExpectedFrame(&s, cspwire::KindJoinTransport));
    });
    EXPECT_TRUE(base::Is(err, cspsupervisor::ErrReconcileResponse)) << err;
    EXPECT_EQ(p.reconciles, 0) << "nothing committed";
    EXPECT_TRUE(revoked.empty());
    EXPECT_TRUE(base::Is(afterwards, cspwire::ErrFrameHeaderUnavailable)) << "nothing sent";
  }
}

TEST_F(ReconciliationTest, ARequestNamingTwoCandidatesReadsTwoEvidenceBlobs) {
  Enroll(Until::kReceipt);
  std::vector<Candidate> candidates{CandidateOf(), Unknown(2, 0x90)};
  RecordingPersistence p;
  Error err = Run(p, [&](testkit::FdStream& s) {
    testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
    ASSERT_FALSE(agent.Send(s, RequestFor(candidates), candidates));
    // One blob more than the request names: never read.
    ASSERT_FALSE(agent.SendBlob(s, kBlobEvidence, ASSERT_VALUE(agent.Evidence(candidates[0])),
                                kMaxEvidenceBlob));
  });
  EXPECT_EQ(err.Message(), "stand-in persistence commits nothing");
  EXPECT_EQ(p.reconciles, 1);
  EXPECT_EQ(p.seen, 2u);
  EXPECT_TRUE(cspwire::ReadExpectedFrame(conn.get(), cspwire::KindJoinTransport))
      << "the extra blob is still unread";
}

TEST_F(ReconciliationTest, EvidenceThatDoesNotMatchTheRequestIsRefused) {
  Enroll(Until::kReceipt);
  const Candidate c = CandidateOf();
  RecordingPersistence p;
  Error err = Run(p, [&](testkit::FdStream& s) {
    testkit::ReconcileAgent agent(*join, e.fx.agentKey.privateKey.view());
    auto request = ASSERT_VALUE(agent.Request(RequestFor({c})));
    ASSERT_FALSE(agent.SendBlob(s, kBlobRequest, request, kMaxRequestBlob));
    ASSERT_FALSE(agent.SendBlob(s, kBlobEvidence, ASSERT_VALUE(agent.Evidence(Unknown(2, 0x90))),
                                kMaxEvidenceBlob));
  });
  EXPECT_TRUE(base::Is(err, cspreconcile::ErrEvidenceSubstitution)) << err;
  EXPECT_EQ(p.reconciles, 0);
}

TEST_F(ReconciliationTest, ConfigurationIsCheckedBeforeAnyRead) {
  testing_util::ReconciliationPair pair;
  RecordingPersistence p;
  struct Row {
    const char* name;
    std::function<void(CompanionPreparedReconciliationConfig&)> edit;
  } rows[] = {
      {"32-byte private key",
       [](CompanionPreparedReconciliationConfig& c) {
         c.CompanionPrivate = base::SecretBytes(base::Bytes(32, 1));
       }},
      {"no persistence", [](CompanionPreparedReconciliationConfig& c) { c.Persistence = nullptr; }},
      {"no revoker", [](CompanionPreparedReconciliationConfig& c) { c.RevokeAttachments = {}; }},
      {"invalid agent binding",
       [](CompanionPreparedReconciliationConfig& c) { c.Agent.Generation = 0; }},
      {"no T0", [](CompanionPreparedReconciliationConfig& c) { c.Context.T0.clear(); }},
      {"no transport",
       [](CompanionPreparedReconciliationConfig& c) { c.Context.Transport.reset(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cspjoinflow::CompanionReconciliationContext ctx;
    ctx.Transport = std::move(pair.ctx.Transport);
    ctx.T0 = pair.ctx.T0;
    CompanionPreparedReconciliationConfig c = Config(std::move(ctx), p);
    row.edit(c);
    EXPECT_TRUE(base::Is(RunCompanionPreparedReconciliation(conn.get(), std::move(c)),
                         ErrReconciliationConfiguration));
    pair.ctx.Transport = std::move(c.Context.Transport);
    if (pair.ctx.Transport) {
      EXPECT_FALSE(pair.ctx.Transport->Closed()) << "nothing started";
    }
  }
  EXPECT_TRUE(conn->Deadlines().empty());
}

TEST(ClearRuntimeCandidates, EveryByteFieldIsEmptiedAndTheCountersStay) {
  std::vector<Candidate> candidates{cspreconcile::fixture::MakeCandidate(1),
                                    cspreconcile::fixture::MakeCandidate(2)};
  clearRuntimeCandidates(candidates);
  for (const Candidate& c : candidates) {
    Candidate emptied;
    for (base::NullableBytes* f : {&emptied.EnrollmentID,
                                   &emptied.CredentialIdentifier,
                                   &emptied.LoginHandle,
                                   &emptied.OfferID,
                                   &emptied.EnrollmentTranscriptHash,
                                   &emptied.AttachmentID,
                                   &emptied.BootGeneration,
                                   &emptied.ServerSetupID,
                                   &emptied.ClientCommitNonce,
                                   &emptied.ConsentRecordHash,
                                   &emptied.EffectiveGrantDigest,
                                   &emptied.RegistrationRequestHash,
                                   &emptied.ResponseHash,
                                   &emptied.RegistrationRecordHash,
                                   &emptied.BindingRecordHash,
                                   &emptied.UploadHash,
                                   &emptied.PreparedRequestSHA256,
                                   &emptied.PreparedUploadSHA256,
                                   &emptied.EnrollmentContext,
                                   &emptied.PreparedBindingContext,
                                   &emptied.RouteSet})
      *f = base::NullableBytes::Empty();
    emptied.CredentialGeneration = c.CredentialGeneration;
    emptied.ServerSetupGeneration = 1;
    EXPECT_EQ(c, emptied);
  }
  EXPECT_EQ(candidates[1].CredentialGeneration, 2u);
}

}  // namespace
}  // namespace cspjoinruntime
