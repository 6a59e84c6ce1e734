// Cooperative admissions and join approvals from several threads at once,
// through the supervisor (which asks the authority under its own lock), while
// the runtime closes.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/csploginflow/manager.h"
#include "companion/cspsessionhosts/cooperative_admission.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/join_approvals.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspsessionhosts {
namespace {

using cspsupervisor::testing_util::Filled;

class CountingOwner final : public RuntimeOwned {
 public:
  void closeRuntime() override { closes.fetch_add(1); }
  std::atomic<int> closes{0};
};

class CooperativeRaceTest : public cspsupervisor::testing_util::VaultTest {};

TEST_F(CooperativeRaceTest, AdmissionsApprovalsAndOwnersRaceTheClose) {
  auto runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New(
      {.MaximumAttachments = 3, .CooperativePilot = true, .Revision = 11}, persistence.get()));
  cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  const auto proposal = [](int thread, int i) {
    auto p = attachsupervisor::testing_util::SampleProposal();
    p.ControllerIdentity = Filled<32>(static_cast<std::uint8_t>(1 + thread * 64 + i % 64));
    return p;
  };
  ASSERT_VALUE(runtime->proposeJoinAttachment(proposal(3, 0), consent));

  constexpr int kRounds = 40;
  constexpr int kWorkers = 4;
  // The close comes once every worker is a quarter through its rounds.
  std::latch started(kWorkers);
  std::vector<std::shared_ptr<CountingOwner>> owners(kRounds);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 2; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if (i == kRounds / 4) started.count_down();
          auto p = proposal(t, i);
          auto prompt = runtime->PrepareCooperativeAdmission(&consent, p);
          if (prompt) (void)runtime->ConfirmCooperativeAdmission(prompt->Confirmation);
          auto admitted = runtime->proposeJoinAttachment(p, consent);
          if (admitted) (void)runtime->supervisor()->Revoke((*admitted)->ID, "test_round");
        }
      });
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (i == kRounds / 4) started.count_down();
        auto candidate = cooperativeCandidateOverview(
            &consent, runtime->supervisor()->BootGeneration(),
            attachsupervisor::AttachmentID(Filled<32>(static_cast<std::uint8_t>(0x80 + i % 3))),
            proposal(2, i));
        auto& approvals = runtime->joinApprovals();
        approvals.rememberJoinApproval(
            base::SystemWallClock().Now(), std::nullopt, {}, candidate,
            csplocalaccess::Session{{true, "view"}, "ABCDE-23456", false});
        csploginflow::OfferSummary summary;
        summary.AttachmentID = candidate.AttachmentID;
        summary.Generation = 1;
        (void)approvals.consumeJoinApprovalWithCustomer(base::SystemWallClock().Now(), summary,
                                                        candidate);
      }
    });
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (i == kRounds / 4) started.count_down();
        owners[i] = std::make_shared<CountingOwner>();
        (void)runtime->registerOwned(owners[i]);
        if (i % 4 == 0) runtime->unregisterOwned(owners[i].get());
      }
    });
    started.wait();
    runtime->Close();
  }

  // Every owner still registered at the close was closed once; one that
  // came later was closed at once; an unregistered one not at all.
  for (int i = 0; i < kRounds; ++i) EXPECT_LE(owners[i]->closes.load(), 1) << i;
  for (int i = 0; i < kRounds; ++i)
    if (i % 4 != 0) {
      EXPECT_EQ(owners[i]->closes.load(), 1) << i;
    }

  // Closed tables keep nothing and refuse quietly.
  auto candidate = cooperativeCandidateOverview(&consent, runtime->supervisor()->BootGeneration(),
                                                attachsupervisor::AttachmentID(Filled<32>(0x80)),
                                                proposal(2, 0));
  runtime->joinApprovals().rememberJoinApproval(
      base::SystemWallClock().Now(), std::nullopt, {}, candidate,
      csplocalaccess::Session{{true, "view"}, "ABCDE-23456", false});
  csploginflow::OfferSummary summary;
  summary.AttachmentID = candidate.AttachmentID;
  summary.Generation = 1;
  EXPECT_FALSE(
      runtime->joinApprovals()
          .consumeJoinApprovalWithCustomer(base::SystemWallClock().Now(), summary, candidate)
          .ok);
  EXPECT_TRUE(runtime->localAccess().closed());
  auto late = std::make_shared<CountingOwner>();
  EXPECT_ERROR(runtime->registerOwned(late), ErrRuntimeClosed);
  EXPECT_EQ(late->closes.load(), 1);
}

}  // namespace
}  // namespace cspsessionhosts
