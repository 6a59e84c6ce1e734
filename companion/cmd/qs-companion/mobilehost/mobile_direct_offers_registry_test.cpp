// The Mobile host's direct offers with the fake Registry scene: an offer's
// window on the Registry's time, and a run whose relay is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "companion/cmd/qs-companion/mobilehost/mobile_direct_offers_testing.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_registry_testing.h"
#include "testkit/error_assert.h"

namespace mobilehost {
namespace {

namespace fs = std::filesystem;
using testing_util::readFile;
using testing_util::refuseAll;

using MobileDirectOffersRegistryTest = testing_util::SealedMobileProcessRegistryTest;

TEST_F(MobileDirectOffersRegistryTest,
       AnOfferRunsOnRegistryTimeForEightHoursWithAnHourForItsInvitation) {
  EXPECT_EQ(process->computerID(), companion.PublicID.Wire());
  // The Registry's time is known once a connection was prepared with it.
  MobileProductConnectionGuide guide =
      ASSERT_VALUE(process->prepareDirect(base::Context::Background()));
  EXPECT_TRUE(guide.usable());
  EXPECT_EQ(guide.ConnectionInfo, guide.prepared.Bytes());
  EXPECT_EQ(guide.CopyText, ASSERT_VALUE(guide.prepared.CopyText()));
  EXPECT_EQ(guide.expiresAt, ASSERT_VALUE(guide.authorizedAt.Add(std::chrono::hours(8))));
  EXPECT_EQ(guide.invitationExpiresAt, ASSERT_VALUE(guide.authorizedAt.Add(std::chrono::hours(1))));
  const std::int64_t authorizedMS = ASSERT_VALUE(guide.authorizedAt.UnixMillis());
  EXPECT_LT(std::abs(authorizedMS - static_cast<std::int64_t>(nowMS)), 600000);

  auto grant = ASSERT_VALUE(process->beginDirectGrant());
  EXPECT_GE(grant.start, guide.authorizedAt);
  EXPECT_EQ(grant.end, ASSERT_VALUE(grant.start.Add(std::chrono::hours(8))));
  EXPECT_EQ(grant.invitationEnd, ASSERT_VALUE(grant.start.Add(std::chrono::hours(1))));
  EXPECT_TRUE(process->abandonPreparedDirect(guide));
  EXPECT_FALSE(process->abandonPreparedDirect(guide));
  EXPECT_FALSE(process->abandonPreparedDirect(MobileProductConnectionGuide{}));
}

TEST_F(MobileDirectOffersRegistryTest, ARunWhoseRelayIsGoneReportsTheFailedStage) {
  // The scene's relay address has no relay behind it.
  MobileProductConnectionGuide guide =
      ASSERT_VALUE(process->prepareDirect(base::Context::Background()));
  std::atomic<int> published{0};
  EXPECT_TRUE(process->runDirect(
      base::Context::Background(), refuseAll,
      [&] {
        ++published;
        return base::Error();
      },
      [] { return base::Error(); }, guide));
  EXPECT_EQ(published.load(), 0);
  const std::string status = readFile(fs::path(root.path()) / "direct-status.json");
  // "relay_open" here; another stage of the relay's road if something else
  // answers on that port.
  EXPECT_TRUE(std::regex_search(status, std::regex(R"("stage":"[a-z_]+","category":"failed")")))
      << status;
  // No local guide was published: the relay channel never opened.
  EXPECT_FALSE(fs::exists(process->localAccessPath()));
  // The run took the prepared connection.
  EXPECT_FALSE(process->abandonPreparedDirect(guide));
}

}  // namespace
}  // namespace mobilehost
