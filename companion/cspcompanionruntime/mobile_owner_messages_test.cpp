#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/mobile_source_claimant.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"

namespace cspcompanionruntime {
namespace {

constexpr std::string_view kSession = "phone-7.owner:1";

std::string EpochText() { return base::EncodeBase64url(base::Bytes(32, 0x5A)); }

class idleTicker final : public LifecycleTicker {
 public:
  bool WaitTick(const base::Signal& stop) override {
    (void)stop.Wait(base::Context::Background());
    return false;
  }
};

// The owner messages over a real runtime whose store is the scene's target;
// the companion binding and the publication come from the scene.
class MobileOwnerMessagesTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CreateStore());
    RuntimeClocks clocks{.wall = &runtimeWall,
                         .continuous = &base::SystemContinuousClock(),
                         .ticker = [] { return std::make_unique<idleTicker>(); }};
    runtime = ASSERT_VALUE(newLocalRuntime(&gate, store, nullptr, nullptr, clocks));
    runtime->continuations().installClaimant(scene.claimant);
    scene.target = &runtime->continuations();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    workerCancel = cancel;
    mobileCompanionDetachControlConfig c;
    c.runtime = runtime;
    c.sessionID = std::string(kSession);
    c.controlEpoch = EpochText();
    c.workerContext = ctx;
    c.workerCancel = cancel;
    c.continuationTarget = [this]() -> base::Result<cspidentity::Binding> {
      return scene.join.CompanionBinding();
    };
    c.continuationPublication = [this](const cspsessionhosts::maintenanceDigest& digest)
        -> base::Result<cspsessionhosts::maintenancePublicationBinding> {
      if (digest != scene.publishedDigest)
        return base::Fail(cspsessionhosts::ErrMaintenanceContinuationUnavailable);
      return scene.Publication();
    };
    control = std::make_unique<mobileCompanionDetachControl>(std::move(c));
  }
  void TearDown() override {
    control.reset();
    if (runtime) (void)runtime->Close("");
    runtime.reset();
    ScratchVaultTest::TearDown();
  }

  // The prepare message of the scene's request `i` under `sequence`.
  std::string Prepare(std::uint64_t sequence, int i = 0, std::string_view extra = "") {
    const auto r = scene.Request(i);
    return R"({"version":1,"type":"maintenance_continuation_prepare_v1","session_id":")" +
           std::string(kSession) + R"(","control_epoch":")" + EpochText() + R"(","sequence":)" +
           std::to_string(sequence) + R"(,"handover_attempt":")" + r.handoverAttempt +
           R"(","source_session_id":")" + r.sourceSessionID + R"(","source_generation":")" +
           r.sourceGeneration + R"(","source_expiry_ms":)" + std::to_string(r.sourceExpiryMS) +
           R"(,"signed_intent":")" + r.signedIntent + R"(","connection_info_sha256":")" +
           r.connectionInfoSHA256 + R"(","policy":)" +
           cspsessionhosts::testing::MaintenancePolicyDocument() + std::string(extra) + "}";
  }
  std::string Abort(std::uint64_t sequence, int i, const std::string& intentDigest) {
    const auto r = scene.Request(i);
    return R"({"version":1,"type":"maintenance_continuation_abort_v1","session_id":")" +
           std::string(kSession) + R"(","control_epoch":")" + EpochText() + R"(","sequence":)" +
           std::to_string(sequence) + R"(,"handover_attempt":")" + r.handoverAttempt +
           R"(","source_session_id":")" + r.sourceSessionID + R"(","source_generation":")" +
           r.sourceGeneration + R"(","intent_digest":")" + intentDigest + R"("})";
  }
  std::string Head(std::string_view type, std::uint64_t sequence) {
    return R"({"version":1,"type":")" + std::string(type) + R"(","session_id":")" +
           std::string(kSession) + R"(","control_epoch":")" + EpochText() + R"(","sequence":)" +
           std::to_string(sequence);
  }
  std::string Prepared(std::uint64_t sequence, const std::string& digest) {
    return Head("maintenance_continuation_result_v1", sequence) +
           R"(,"prepared":true,"intent_digest":")" + digest + R"("})";
  }
  std::string Rejected(std::uint64_t sequence) {
    return Head("maintenance_continuation_result_v1", sequence) +
           R"(,"prepared":false,"code":"MAINTENANCE_CONTINUATION_REJECTED"})";
  }

  base::Result<std::string> Send(const std::string& message) {
    return control->handleOwnerControl(base::Context::Background(), message, {});
  }

  cspsessionhosts::testing::ContinuationScene scene;
  base::ManualWallClock runtimeWall{
      base::WallTime::FromUnixMillis(cspsessionhosts::testing::kContinuationNowMS)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<Runtime> runtime;
  base::CancelFunc workerCancel;
  std::unique_ptr<mobileCompanionDetachControl> control;
};

TEST_F(MobileOwnerMessagesTest, APrepareIsRecordedOnceAndRepeatsItsAnswer) {
  const std::string digest = base::ToHex(scene.IntentDigest(0));
  const std::string message = Prepare(1);
  const std::string answer = ASSERT_VALUE(Send(message));
  EXPECT_EQ(answer, Prepared(1, digest));
  EXPECT_EQ(ASSERT_VALUE(Send(message)), answer);
  // Another message under the used sequence, and one that fell out of the
  // replay cache, are refused.
  EXPECT_RESULT_ERROR(Send(Prepare(1, 1)), cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  for (std::uint64_t s = 2; s <= 9; ++s)
    ASSERT_VALUE(Send(R"({"version":1,"type":"mobile_detach_control_v1","session_id":")" +
                      std::string(kSession) + R"(","control_epoch":")" + EpochText() +
                      R"(","sequence":)" + std::to_string(s) + R"(,"action":"status"})"));
  EXPECT_RESULT_ERROR(Send(message), cspsessionhosts::ErrMaintenanceContinuationUnavailable);
}

TEST_F(MobileOwnerMessagesTest, EnvelopeFaultsAreErrorsAndLeaveTheSequenceUnused) {
  std::string otherSession = Prepare(1);
  otherSession.replace(otherSession.find(kSession), kSession.size(), "phone-8");
  std::string otherEpoch = Prepare(1);
  otherEpoch.replace(otherEpoch.find(EpochText()), 43, std::string(43, 'A'));
  std::string zero = Prepare(1);
  zero.replace(zero.find(R"("sequence":1)"), 12, R"("sequence":0)");
  const std::vector<std::string> refused = {
      zero,
      otherSession,
      otherEpoch,
      Prepare(1, 0, R"(,"type":"maintenance_continuation_prepare_v1")"),
      Prepare(1, 0, R"(,"extra":true)"),
  };
  for (const std::string& m : refused)
    EXPECT_RESULT_ERROR(Send(m), cspsessionhosts::ErrMaintenanceContinuationUnavailable) << m;
  // Trailing bytes already fail the reading of "type": the message is then
  // no continuation message and fails the detach control's decoding.
  for (const std::string& m :
       {Prepare(1) + " x", Abort(1, 0, base::ToHex(scene.IntentDigest(0))) + "{}"})
    EXPECT_RESULT_ERROR(Send(m), ErrMobileDetachControlBinding) << m;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(control->handleOwnerControl(ended, Prepare(1), {}),
                      ErrMobileDetachControlMessage);
  EXPECT_EQ(ASSERT_VALUE(Send(Prepare(1))), Prepared(1, base::ToHex(scene.IntentDigest(0))));
}

TEST_F(MobileOwnerMessagesTest, ARefusedPrepareUsesItsSequence) {
  scene.current = true;
  // The agent joins through another connection information than the one
  // published: the store refuses, the owner is answered.
  std::string other = Prepare(1);
  const std::string published = base::ToHex(scene.publishedDigest);
  other.replace(other.find(published), published.size(), std::string(63, '1') + "2");
  const std::string answer = ASSERT_VALUE(Send(other));
  EXPECT_EQ(answer, Rejected(1));
  EXPECT_EQ(ASSERT_VALUE(Send(other)), answer);
  EXPECT_RESULT_ERROR(Send(Prepare(1)), cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  EXPECT_EQ(ASSERT_VALUE(Send(Prepare(2))), Prepared(2, base::ToHex(scene.IntentDigest(0))));
}

TEST_F(MobileOwnerMessagesTest, AnAbortBeforeThePrepareLeavesATombstone) {
  const std::string digest = base::ToHex(scene.IntentDigest(0));
  EXPECT_EQ(ASSERT_VALUE(Send(Abort(1, 0, digest))),
            Head("maintenance_continuation_abort_result_v1", 1) +
                R"(,"aborted":true,"intent_digest":")" + digest + R"("})");
  EXPECT_EQ(ASSERT_VALUE(Send(Prepare(2))), Rejected(2));
  // A malformed digest is the store's refusal, answered.
  EXPECT_EQ(ASSERT_VALUE(Send(Abort(3, 1, "zz"))),
            Head("maintenance_continuation_abort_result_v1", 3) +
                R"(,"aborted":false,"code":"MAINTENANCE_CONTINUATION_ABORT_REJECTED"})");
}

TEST_F(MobileOwnerMessagesTest, AClosedProductPreparesNothing) {
  workerCancel();
  EXPECT_RESULT_ERROR(Send(Prepare(1)), cspsessionhosts::ErrMaintenanceContinuationUnavailable);
}

// ---- The source claimant ---------------------------------------------------------------

cspsessionhosts::maintenanceSourceClaim SampleClaim() {
  cspsessionhosts::maintenanceSourceClaim c;
  c.claimID = base::EncodeBase64url(base::Bytes(32, 0x31));
  c.sourceSessionID = "source-0";
  c.sourceGeneration = std::string(32, '0');
  c.handoverAttempt = base::EncodeBase64url(base::Bytes(32, 0x40));
  c.intentDigest = std::string(64, 'a');
  c.stage = "enrollment";
  return c;
}

std::string ClaimAnswer(std::string_view claimID, std::string_view claimed,
                        std::string_view remaining, std::string_view extra = "") {
  return R"({"version":1,"type":"maintenance_continuation_source_claim_result_v1","session_id":")" +
         std::string(kSession) + R"(","control_epoch":")" + EpochText() + R"(","claim_id":")" +
         std::string(claimID) + R"(","claimed":)" + std::string(claimed) + R"(,"remaining_ms":)" +
         std::string(remaining) + std::string(extra) + "}";
}

TEST(MobileSourceClaimant, SendsTheBoundClaimAndAcceptsOnlyItsConfirmation) {
  const cspsessionhosts::maintenanceSourceClaim claim = SampleClaim();
  struct Case {
    std::string answer;
    std::optional<std::int64_t> remainingMS;  // none: refused
  };
  const std::vector<Case> cases = {
      {ClaimAnswer(claim.claimID, "true", "28800000"), 28800000},
      {ClaimAnswer(claim.claimID, "true", "1"), 1},
      {ClaimAnswer(claim.claimID, "true", "0"), std::nullopt},
      {ClaimAnswer(claim.claimID, "true", "28800001"), std::nullopt},
      {ClaimAnswer(claim.claimID, "false", "1000"), std::nullopt},
      {ClaimAnswer(base::EncodeBase64url(base::Bytes(32, 0x32)), "true", "1000"), std::nullopt},
      {ClaimAnswer(claim.claimID, "true", "1000", R"(,"state":"done")"), std::nullopt},
      {ClaimAnswer(claim.claimID, "true", "1000") + " {}", std::nullopt},
      {ClaimAnswer(claim.claimID, "true", "1.5"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto owner = std::make_shared<testkit::FakeClaimingMobileOwnerControl>();
    owner->ScriptClaim([&](const base::Context&, std::string_view) -> base::Result<std::string> {
      return c.answer;
    });
    auto claimant = boundMaintenanceSourceClaimant(std::string(kSession), EpochText(), owner);
    auto got = claimant->claimSource(base::Context::Background(), claim);
    if (c.remainingMS) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error();
      EXPECT_EQ(*got, std::chrono::milliseconds(*c.remainingMS));
    } else {
      EXPECT_RESULT_ERROR(got, cspsessionhosts::ErrMaintenanceContinuationUnavailable) << c.answer;
    }
    ASSERT_EQ(owner->Claimed().size(), 1u);
    cspsessionhosts::maintenanceSourceClaim bound = claim;
    bound.sessionID = std::string(kSession);
    bound.controlEpoch = EpochText();
    EXPECT_EQ(owner->Claimed()[0], bound.JSON());
  }
}

TEST(MobileSourceClaimant, RefusesOnAnEndedContextOrAFailedCall) {
  auto owner = std::make_shared<testkit::FakeClaimingMobileOwnerControl>();
  auto claimant = boundMaintenanceSourceClaimant(std::string(kSession), EpochText(), owner);
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_RESULT_ERROR(claimant->claimSource(ended, SampleClaim()),
                      cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  EXPECT_TRUE(owner->Claimed().empty());
  // Unscripted: the call fails.
  EXPECT_RESULT_ERROR(claimant->claimSource(base::Context::Background(), SampleClaim()),
                      cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  // The context ends while the phone answers.
  auto [live, stop] = base::WithCancel(base::Context::Background());
  owner->ScriptClaim(
      [&, stop = stop](const base::Context&, std::string_view) -> base::Result<std::string> {
        stop();
        return ClaimAnswer(SampleClaim().claimID, "true", "1000");
      });
  EXPECT_RESULT_ERROR(claimant->claimSource(live, SampleClaim()),
                      cspsessionhosts::ErrMaintenanceContinuationUnavailable);
}

TEST(MobileSourceClaimant, WithoutAClaimantNoContinuationIsEnrolled) {
  cspsessionhosts::testing::ContinuationScene scene;
  cspsessionhosts::maintenanceContinuationStore bare;
  scene.target = &bare;
  ASSERT_TRUE(scene.Prepare(0));
  auto reserved = scene.Reserve(0);
  ASSERT_TRUE(reserved.continuation);
  EXPECT_ERROR(bare.claim(scene.owner.ctx, reserved.continuation, "enrollment", ""),
               cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  EXPECT_EQ(scene.Enrolled(0), nullptr);
}

}  // namespace
}  // namespace cspcompanionruntime
