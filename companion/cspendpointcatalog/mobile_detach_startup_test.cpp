// The supervisor's start over the start-up loader of a real vault that also
// holds the supervisor's own, accumulating, audit records.
#include <gtest/gtest.h>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspendpointcatalog/mobile_detach_testing.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspendpointcatalog {
namespace {

using namespace testing_util;
using attachsupervisor::MobileGateState;
using attachsupervisor::SupervisorState;

class MobileDetachStartup : public MobileDetachTest {
 public:
  std::shared_ptr<attachsupervisor::CompanionSupervisor> Supervisor(
      attachsupervisor::MobileDetachStartupLoader* loader) {
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, &journal, 1, nullptr,
        loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    return s ? *s : nullptr;
  }

  // Denials the supervisor records through its own vault persistence.
  void Denials(int n) {
    cspsupervisor::VaultPersistence persistence(store);
    for (int i = 0; i < n; ++i) {
      cspsupervisor::ConsentAudit audit{Attachment(static_cast<std::uint8_t>(i % 7 + 1)), "denied",
                                        "user_declined", At(kT0 + 10 + i)};
      ASSERT_FALSE(persistence.CommitDenial(audit)) << i;
    }
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::NullJournalPersistence journal;
};

TEST_F(MobileDetachStartup, ResumesThePersistedGatePastTheSupervisorsAudits) {
  Add(0xA1);
  ASSERT_TRUE(Detach({streams[0].get()}, Attempt(0x31), kT0 + 100));
  Denials(200);
  SupervisorMobileDetachStartupLoader loader(store);
  auto sup = Supervisor(&loader);
  ASSERT_TRUE(sup);
  ASSERT_FALSE(sup->Start());
  EXPECT_EQ(sup->MobileGateSnapshot().State, MobileGateState::kCommittedCleanupPending);
  sup->EmergencyStop("local_runtime_stop");
}

TEST_F(MobileDetachStartup, RejectedGraphFaultsTheStart) {
  Add(0xA1);
  ASSERT_TRUE(Detach({streams[0].get()}, Attempt(0x31), kT0 + 100));
  Denials(20);
  const MobileDetachAuditRecord stray{std::string(kMobileDetachAuditDomain), Attempt(0x99), boot,
                                      std::string(kDetachCommitted),         Attempt(0x77), kT0};
  ASSERT_FALSE(PutRaw(store, MobileDetachAuditRecordID(Attempt(0x99), kDetachCommitted),
                      kPurposeAuditLog, 1, TESTKIT_MUST(cspwire::Marshal(stray))));
  SupervisorMobileDetachStartupLoader loader(store);
  auto sup = Supervisor(&loader);
  ASSERT_TRUE(sup);
  EXPECT_ERROR(sup->Start(), attachsupervisor::ErrStartupAuthority);
  EXPECT_EQ(sup->State(), SupervisorState::kFaulted);
  sup->EmergencyStop("local_runtime_stop");
}

}  // namespace
}  // namespace cspendpointcatalog
