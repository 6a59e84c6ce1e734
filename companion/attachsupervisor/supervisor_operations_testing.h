// Test support for the supervisor's attachment operations (tests only): a
// cooperative admission authority double, a consent persistence that counts
// its commits, and the steps that take a controller from proposal to a bound
// channel through the public operations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "testkit/error_assert.h"

namespace attachsupervisor {

// Answers `refusal` (no error when empty) and keeps what it was shown.
class FakeCooperativeAuthority final : public CooperativeAdmissionAuthority {
 public:
  base::Error AuthorizeAdditionalAttachment(
      const BootGeneration& boot, const AttachmentProposal&, const EffectiveConsent* consent,
      const std::vector<AttachmentOverview>& overviews) override;
  std::mutex mu;
  base::Error refusal;
  int calls = 0;
  BootGeneration lastBoot;
  const EffectiveConsent* lastConsentAddress = nullptr;
  std::optional<EffectiveConsent> lastConsent;
  std::size_t lastOverviews = 0;
};

class CountingConsentPersistence final : public cspsupervisor::ConsentPersistence {
 public:
  base::Error CommitConsent(const cspsupervisor::ConsentRecord&, base::ByteView, const Hash32&,
                            const cspsupervisor::ConsentAudit&) override {
    ++consents;
    return base::Error();
  }
  base::Error CommitDenial(const cspsupervisor::ConsentAudit&) override {
    ++denials;
    return base::Error();
  }
  std::atomic<int> consents{0};
  std::atomic<int> denials{0};
};

namespace testing_util {

// Proposed and authenticated: "AWAITING_LOCAL_Y" holding kTranscript.
std::shared_ptr<AttachmentContext> ProposeAwaiting(CompanionSupervisor& s);

struct Admitted {
  std::shared_ptr<AttachmentContext> Attachment;
  EffectiveConsent Consent;
};

// Proposed, authenticated and authorized with the full request and the
// maintenance time Now(): "AUTHORIZED_AWAITING_CHANNEL".
Admitted AdmitAuthorized(CompanionSupervisor& s);

// A fresh channel `id` of the admitted attachment on `route`.
std::shared_ptr<Channel> NewChannel(const Admitted& a, std::uint8_t id,
                                    Route route = Route::kDirectCompanion);

// The direct admission of the curl runtime: reserve (generation 1),
// HANDSHAKING, bind; the slot is Filled(id).
std::shared_ptr<Channel> Connect(CompanionSupervisor& s, const Admitted& a, std::uint8_t id,
                                 Route route = Route::kDirectCompanion);

}  // namespace testing_util
}  // namespace attachsupervisor
