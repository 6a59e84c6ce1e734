#include "companion/cspsessionhosts/session_host_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/attachsupervisor_testing.h"
#include "companion/cspsessionhosts/cooperative_admission_authority.h"
#include "companion/cspsessionhosts/local_access_table.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_session_host_runtime.h"

namespace cspsessionhosts {
namespace {

using cspsupervisor::testing_util::Filled;

class RecordingOwner final : public RuntimeOwned {
 public:
  explicit RecordingOwner(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  void closeRuntime() override { onClose_(); }

 private:
  std::function<void()> onClose_;
};

class SessionHostRuntimeTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  void Start(int maximum) {
    runtime = ASSERT_VALUE(testkit::FakeSessionHostRuntime::New(
        {.MaximumAttachments = maximum, .CooperativePilot = true, .Revision = 2},
        persistence.get()));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
    runtime.reset();
    VaultTest::TearDown();
  }
  static attachsupervisor::AttachmentProposal Controller(std::uint8_t n) {
    auto p = attachsupervisor::testing_util::SampleProposal();
    p.ControllerIdentity = Filled<32>(n);
    return p;
  }

  cspsupervisor::EffectiveConsent consent = attachsupervisor::testing_util::CompleteConsent();
  std::shared_ptr<testkit::FakeSessionHostRuntime> runtime;
};

TEST_F(SessionHostRuntimeTest, CloseRunsTablesThenOwnersNewestFirstThenTheAuthority) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));

  std::vector<std::string> seen;
  auto first = std::make_shared<RecordingOwner>([&] { seen.push_back("first"); });
  auto second = std::make_shared<RecordingOwner>([&] {
    seen.push_back("second");
    if (runtime->localAccess().closed()) seen.push_back("local access closed");
    // The authority closes last: its prompt is still pending here.
    if (!runtime->ConfirmCooperativeAdmission(prompt.Confirmation)) seen.push_back("confirmable");
  });
  auto gone = std::make_shared<RecordingOwner>([&] { seen.push_back("unregistered"); });
  ASSERT_FALSE(runtime->registerOwned(first));
  ASSERT_FALSE(runtime->registerOwned(gone));
  ASSERT_FALSE(runtime->registerOwned(second));
  runtime->unregisterOwned(gone.get());
  EXPECT_ERROR(runtime->registerOwned(nullptr), ErrRuntimeOwnerRejected);

  runtime->Close();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"second", "local access closed", "confirmable", "first"}));
  // The authority's entries went with its close.
  EXPECT_ERROR(runtime->ConfirmCooperativeAdmission(prompt.Confirmation),
               ErrCooperativeConfirmationRejected);
}

TEST_F(SessionHostRuntimeTest, PreparedReconciliationRevokesEachActiveAttachmentOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  auto a = ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(1), consent));
  auto prompt = ASSERT_VALUE(runtime->PrepareCooperativeAdmission(&consent, Controller(2)));
  ASSERT_FALSE(runtime->ConfirmCooperativeAdmission(prompt.Confirmation));
  auto b = ASSERT_VALUE(runtime->proposeJoinAttachment(Controller(2), consent));

  EXPECT_FALSE(runtime->revokePreparedReconciliationAttachments(
      {a->ID.bytes(), Filled<32>(0x7E), a->ID.bytes()}));
  EXPECT_EQ(a->State(), attachsupervisor::AttachmentState::kRevoked);
  EXPECT_ERROR(runtime->revokePreparedReconciliationAttachments(
                   {cspsupervisor::ReconcileID{}, b->ID.bytes()}),
               ErrReconciliationCleanupRejected);
  EXPECT_EQ(b->State(), attachsupervisor::AttachmentState::kProposed);
}

}  // namespace
}  // namespace cspsessionhosts
