// The media credential client over a real registry trust store in a
// temporary vault: its trust follows the store's current authority, and the
// client is built from the store and the verified connection trust.
#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/manual_clock.h"
#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspregistryv2/client_trust.h"
#include "companion/cspregistryv2/media_client.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspregistryv2 {
namespace {

namespace cci = cspconnectioninfo;

class MediaClientTest : public cci::ProducedFixture {
 protected:
  void SetUp() override {
    auto created = cspvault::Store::Create(dir.path() + "/vault", "correct horse battery staple",
                                           cci::AtMS(cci::kProducedNow), {});
    ASSERT_TRUE(created) << created.error();
    vault = *created;
    auto s = cspregistrytrust::Store::NewWithClocks(
        vault, [this] { return cci::AtMS(wallMS.load()); }, &continuous);
    ASSERT_TRUE(s) << s.error();
    store = *s;
    connection = Issue();
  }
  void TearDown() override { (void)vault.Close(); }

  platform::ScratchDir dir;
  cspvault::Store vault;
  std::atomic<std::uint64_t> wallMS{cci::kProducedNow};
  base::ManualContinuousClock continuous{
      base::ContinuousTime::FromNanos(cci::kProducedContinuous.count())};
  cspregistrytrust::Store store;
  cci::ProducedConnection connection;
};

TEST_F(MediaClientTest, TrustFollowsTheStoresAuthority) {
  mediaClientTrust media(store, connection.Trust);
  const base::WallTime now = cci::AtMS(cci::kProducedNow);
  EXPECT_RESULT_ERROR(media.Load(now), ErrMediaAuthorityUnavailable);
  EXPECT_RESULT_ERROR(NewMediaCredentialClient(store, connection.Trust),
                      ErrMediaAuthorityUnavailable);

  ASSERT_TRUE(store.InstallVerified(connection.Trust));
  auto loaded = media.Load(now);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_TRUE(sameRegistryBundle(**loaded, connection.Trust.RegistryBundle()));
  EXPECT_FALSE(media.RequireCurrent(**loaded, now));
  auto other = **loaded;
  other.Revision += 1;
  EXPECT_ERROR(media.RequireCurrent(other, now), ErrMediaAuthorityChanged);
  // The bundle's keys have ended long before 2200.
  EXPECT_RESULT_ERROR(media.Load(cci::AtMS(7258118400000)), ErrMediaAuthorityExpired);
  EXPECT_ERROR(media.RequireCurrent(**loaded, cci::AtMS(7258118400000)), ErrMediaAuthorityChanged);
  // Connection freshness plays no part.
  continuous.Advance(std::chrono::hours(1));
  EXPECT_TRUE(media.Load(now));

  auto client = NewMediaCredentialClient(store, connection.Trust);
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->client());
  const ClientParts& parts = client->client()->parts();
  EXPECT_TRUE(parts.dial && parts.mediaDial && parts.requestClock && parts.continuous);
  EXPECT_FALSE(parts.authority);
  EXPECT_EQ(parts.wallClock(), now);
  EXPECT_EQ(parts.transport.Carrier, connection.Trust.RegistryEndpoint().Carrier);
}

}  // namespace
}  // namespace cspregistryv2
