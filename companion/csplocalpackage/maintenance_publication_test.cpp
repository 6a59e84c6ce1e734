// The package's maintenance publication: a binding exists only for the
// current, opened and not yet ready product connection whose envelope
// hashes to the digest, and stops being current once that connection is
// marked ready, replaced or retired, or the package closes.
#include <gtest/gtest.h>

#include <memory>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_scene_testing.h"
#include "companion/cspsessionhosts/maintenance_continuation_store.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"

namespace csplocalpackage {
namespace {

class MaintenancePublicationTest : public testing_util::ProductRelaySceneTest {
 protected:
  // A connection as the run holds it once its initial relay opened.
  std::shared_ptr<cspcompanionrecords::activeProductConnection> Opened(
      std::shared_ptr<cspcompanionrecords::PostJoinOwner> postJoin,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& predecessor = nullptr) {
    auto c = std::make_shared<cspcompanionrecords::activeProductConnection>();
    c->lease = lease;
    c->connection = scene.Connection;
    c->trust = scene.Trust;
    c->postJoin = std::move(postJoin);
    c->productRelease = release;
    c->envelope = base::ToBytes(std::string_view("signed connection information"));
    EXPECT_FALSE(pkg->installProductConnection(c, predecessor));
    EXPECT_TRUE(pkg->claimProductConnectionForRun());
    EXPECT_TRUE(pkg->claimProductPostJoinOwner());
    c->initialRelayStarted = true;
    c->initialRelayOpened = true;
    return c;
  }
  static cspsessionhosts::maintenanceDigest DigestOf(
      const cspcompanionrecords::activeProductConnection& c) {
    return base::crypto::Sha256(c.envelope);
  }
};

TEST_F(MaintenancePublicationTest, OnlyTheOpenedCurrentConnectionOfTheDigestIsBound) {
  auto c = Opened(owner);
  const cspsessionhosts::maintenanceDigest digest = DigestOf(*c);

  cspsessionhosts::maintenanceDigest other = digest;
  other[0] ^= 1;
  EXPECT_RESULT_ERROR(pkg->maintenancePublication(other),
                      cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  EXPECT_RESULT_ERROR(pkg->maintenancePublication(cspsessionhosts::maintenanceDigest{}),
                      cspsessionhosts::ErrMaintenanceContinuationUnavailable);
  EXPECT_FALSE(pkg->currentMaintenancePublication(nullptr, digest));

  // Each flag the run sets or has not yet set, one at a time.
  struct flagCase {
    const char* name;
    bool cspcompanionrecords::activeProductConnection::* flag;
    bool refusedWhen;
  } flags[] = {
      {"relay not started", &cspcompanionrecords::activeProductConnection::initialRelayStarted,
       false},
      {"relay not opened", &cspcompanionrecords::activeProductConnection::initialRelayOpened,
       false},
      {"marked ready", &cspcompanionrecords::activeProductConnection::ready, true},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.name);
    (*c).*f.flag = f.refusedWhen;
    EXPECT_RESULT_ERROR(pkg->maintenancePublication(digest),
                        cspsessionhosts::ErrMaintenanceContinuationUnavailable);
    (*c).*f.flag = !f.refusedWhen;
  }

  auto binding = ASSERT_VALUE(pkg->maintenancePublication(digest));
  EXPECT_EQ(binding.active, c);
  EXPECT_EQ(binding.digest, digest);
  ASSERT_TRUE(binding.current);
  EXPECT_TRUE(binding.current());
  c->ready = true;
  EXPECT_FALSE(binding.current());
}

TEST_F(MaintenancePublicationTest, AReplacedRetiredOrClosedConnectionIsNoLongerCurrent) {
  auto first = Opened(owner);
  auto binding = ASSERT_VALUE(pkg->maintenancePublication(DigestOf(*first)));
  ASSERT_TRUE(binding.current());

  // Replaced: a further connection became current beside the ready one.
  first->ready = true;
  auto second = Opened(std::make_shared<testkit::FakePostJoinOwner>(), first);
  first->ready = false;
  EXPECT_FALSE(binding.current());

  auto next = ASSERT_VALUE(pkg->maintenancePublication(DigestOf(*second)));
  ASSERT_TRUE(next.current());
  pkg->retireProductConnection(first);
  EXPECT_TRUE(next.current());
  pkg->retireProductConnection(second);
  EXPECT_FALSE(next.current());

  auto third = Opened(std::make_shared<testkit::FakePostJoinOwner>());
  auto last = ASSERT_VALUE(pkg->maintenancePublication(DigestOf(*third)));
  ASSERT_TRUE(last.current());
  ASSERT_FALSE(pkg->Close());
  EXPECT_FALSE(last.current());
  pkg.reset();  // the binding outlives the package
  EXPECT_FALSE(last.current());
}

}  // namespace
}  // namespace csplocalpackage
