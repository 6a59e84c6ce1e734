// Test support for the product curl host's parts (tests only): a supervisor
// boot serving one connected attachment under the maintenance grant, the
// runtime face over it, the authorization the curl front would hand the
// application factory for that attachment, and calls bound to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspapplication/call.h"
#include "companion/cspapplicationlink/dispatcher.h"
#include "companion/cspcurlhttp/application.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspsessionhosts/product_curl_application.h"
#include "companion/cspsessionhosts/product_curl_calls_testing.h"
#include "companion/cspsessionhosts/product_curl_callers_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_product_runtime.h"

namespace cspsessionhosts::testing_util {

inline linkapi::SystemTime System(base::WallTime t) {
  return linkapi::SystemTime(std::chrono::milliseconds(t.UnixMillis().value_or(0)));
}

// One supervisor boot serving attachment 7 (slot 7, channel generation 1)
// under a maintenance consent that expires in an hour; with `serve` false the
// boot is started and waits with no attachment.
class ServedCurlAttachment {
 public:
  static constexpr std::uint8_t kID = 7;

  explicit ServedCurlAttachment(bool serve = true) {
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consentStore, &journal, 1,
        nullptr, &loader, {});
    EXPECT_TRUE(s) << testkit::ErrorOf(s);
    if (!s) return;
    supervisor = *s;
    EXPECT_FALSE(supervisor->Start());
    now = base::SystemWallClock().Now();
    consent = attachsupervisor::testing_util::CompleteConsent();
    consent.Capabilities = MaintenanceList();
    consent.AuthorizedAt = now;
    consent.AuthorizationExpiry = *now.Add(std::chrono::hours(1));
    if (serve)
      served = attachsupervisor::CompanionSupervisorTestPeer::Serve(*supervisor, kID, consent);
    runtime = std::make_shared<testkit::FakeProductCurlRuntime>();
    runtime->Supervisor = supervisor;
  }

  // What the curl front hands the factory for the served attachment.
  cspcurlruntime::ApplicationAuthorization Authorization(std::uint64_t generation = 1) const {
    cspcurlruntime::ApplicationAuthorization a;
    a.AttachmentID = served.Attachment->ID.bytes();
    a.Binding.AttachmentID = served.Attachment->ID;
    a.Binding.GrantVersion = consent.GrantVersion;
    a.Binding.ConsentRecordHash = consent.ConsentRecordHash;
    a.Binding.EffectiveGrantHash = consent.GrantHash;
    a.Binding.BootGeneration = supervisor->BootGeneration();
    a.Binding.ChannelSlotID = served.Slot;
    a.Binding.ChannelGeneration = generation;
    a.Binding.AuthorizationExpiry = consent.AuthorizationExpiry;
    a.EffectiveCapabilities = MaintenanceList();
    return a;
  }

  static cspapplication::BindingSnapshot Snapshot(
      const cspcurlruntime::ApplicationAuthorization& a) {
    const auto& b = a.Binding;
    return {b.AttachmentID.bytes(), b.GrantVersion,           b.ConsentRecordHash,
            b.EffectiveGrantHash,   b.BootGeneration.bytes(), b.ChannelSlotID.bytes(),
            b.ChannelGeneration,    b.AuthorizationExpiry};
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consentStore;
  attachsupervisor::MemoryJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  cspsupervisor::EffectiveConsent consent;
  attachsupervisor::ServedAttachment served;
  base::WallTime now;
  std::shared_ptr<testkit::FakeProductCurlRuntime> runtime;
};

}  // namespace cspsessionhosts::testing_util
