#include "companion/cspcompanionrecords/runtime_mobile_detach_streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/mobile_detach_testing.h"
#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

namespace catalog = cspendpointcatalog;

constexpr std::int64_t kNowMS = 1750000100000;

base::WallTime Now() { return base::WallTime::FromUnixMillis(kNowMS); }

catalog::AttachmentID Attachment(std::uint8_t b) {
  catalog::AttachmentID id{};
  id.fill(b);
  return id;
}

// One started supervisor over the vault's start-up loader, its lifecycle
// registry moved to the new boot, and an endpoint catalog API over the same
// vault.
class MobileDetachStreamsTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    CreateStore();
    loader.emplace(store);
    sup = attachsupervisor::MobileDetachTestPeer::Started(clock, &gate, &consent, &journal,
                                                          &*loader, {&blocker});
    ASSERT_TRUE(sup);
    boot = sup->BootGeneration().bytes();
    ASSERT_FALSE(catalog::RecoverVaultLifecycleAfterExclusiveRestart(store, Now(), boot));
    api = ASSERT_VALUE(cspendpointapi::NewWithClock(store, nullptr, [] { return Now(); }));
  }
  void TearDown() override {
    if (sup) (void)sup->EmergencyStop("local_runtime_stop");
    ScratchVaultTest::TearDown();
  }

  // A catalog stream cached by the endpoint API with "companion" and
  // "mobile" available.
  void Catalog(std::uint8_t id) {
    ASSERT_VALUE(api->Publish(Attachment(id), boot, "companion", catalog::kStateAvailable,
                              catalog::kReasonTransportRestored, Now()));
    ASSERT_VALUE(api->Publish(Attachment(id), boot, "mobile", catalog::kStateAvailable,
                              catalog::kReasonTransportRestored, Now()));
  }
  // Attachment `id` served on its direct channel, with its catalog.
  void Serve(std::uint8_t id) {
    served.push_back(attachsupervisor::CompanionSupervisorTestPeer::Serve(*sup, id));
    Catalog(id);
  }
  std::string Mobile(std::uint8_t id) {
    auto stream = ASSERT_VALUE(api->MobileDetachStream(Attachment(id), boot));
    for (const catalog::Entry& e : ASSERT_VALUE(stream->Snapshot()).Entries)
      if (e.Endpoint == "mobile") return e.State;
    return "";
  }
  runtimeMobileDetachStreams Source() {
    return {sup, api, [] { return Now(); }};
  }

  base::ManualContinuousClock clock{base::ContinuousTime::FromNanos(1'000'000'000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeDurableBlocker blocker;
  std::optional<catalog::SupervisorMobileDetachStartupLoader> loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  std::shared_ptr<cspendpointapi::Manager> api;
  catalog::BootGeneration boot{};
  std::vector<attachsupervisor::ServedAttachment> served;
};

// Attachment 2 has ended and attachment 9 was never the supervisor's; both
// still have catalogs that show the phone. Marked terminal first, they drop
// out of the listing, which would otherwise hold three attachments that the
// supervisor cannot all connect.
TEST_F(MobileDetachStreamsTest, EndedCachedAttachmentsAreMarkedTerminalBeforeListing) {
  Serve(1);
  Serve(2);
  Catalog(9);
  ASSERT_FALSE(sup->Revoke(attachsupervisor::AttachmentID(Attachment(2)), "test_revoked"));

  auto source = Source();
  auto streams = source.CurrentMobileDetachStreams(boot);
  ASSERT_TRUE(streams) << streams.error();
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ((*streams)[0]->attachment(), Attachment(1));
  EXPECT_EQ((*streams)[0], ASSERT_VALUE(api->MobileDetachStream(Attachment(1), boot)).get());
  EXPECT_EQ(Mobile(1), catalog::kStateAvailable);
  EXPECT_EQ(Mobile(2), catalog::kStateDetached);
  EXPECT_EQ(Mobile(9), catalog::kStateDetached);

  // Asked again: the marks are not repeated as changes, the answer is the same.
  auto again = source.CurrentMobileDetachStreams(boot);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *streams);
}

TEST_F(MobileDetachStreamsTest, TwoServedAttachmentsInTheSupervisorsOrder) {
  Serve(7);
  Serve(3);
  auto source = Source();
  auto streams = ASSERT_VALUE(source.CurrentMobileDetachStreams(boot));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->attachment(), Attachment(3));
  EXPECT_EQ(streams[1]->attachment(), Attachment(7));
}

TEST_F(MobileDetachStreamsTest, RefusedWithoutTheCurrentBootsAuthorities) {
  Serve(1);
  catalog::BootGeneration other = boot;
  other[0] ^= 0xFF;
  const struct {
    const char* name;
    runtimeMobileDetachStreams source;
    catalog::BootGeneration boot;
  } cases[] = {
      {"no supervisor", {nullptr, api, [] { return Now(); }}, boot},
      {"no endpoint API", {sup, nullptr, [] { return Now(); }}, boot},
      {"no clock", {sup, api, nullptr}, boot},
      {"zero boot", Source(), catalog::BootGeneration{}},
      {"another boot", Source(), other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = c.source;
    EXPECT_RESULT_ERROR(source.CurrentMobileDetachStreams(c.boot),
                        ErrCurrentMobileDetachStreamAuthority);
  }
  EXPECT_EQ(Mobile(1), catalog::kStateAvailable);  // nothing marked
}

TEST_F(MobileDetachStreamsTest, TheBootOfAnEarlierStartIsRefused) {
  const catalog::BootGeneration earlier = boot;
  ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(sup->Start());
  ASSERT_NE(sup->BootGeneration().bytes(), earlier);
  auto source = Source();
  EXPECT_RESULT_ERROR(source.CurrentMobileDetachStreams(earlier),
                      ErrCurrentMobileDetachStreamAuthority);
}

}  // namespace
}  // namespace cspcompanionrecords
