// The package's maintenance publication: a binding exists only for the
// current, opened and not yet ready product connection whose envelope
// hashes to the digest, and stops being current once that connection is
// marked ready, replaced or retired, or the package closes.
#include <gtest/gtest.h>

#include <memory>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspcompanionruntime/maintenance_continuation_store.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"

// Last: its function PackagedProductRelease hides the runtime's type of that name.
#include "companion/cspcompanionruntime/embedded_product_trust.h"
#include "companion/cspcompanionruntime/product_relay_scene_testing.h"

namespace cspcompanionruntime {
namespace {

class MaintenancePublicationTest : public testing_util::ProductRelaySceneTest {
 protected:
  // A connection as the run holds it once its initial relay opened.
  std::shared_ptr<activeProductConnection> Opened(
      std::shared_ptr<PostJoinOwner> postJoin,
      const std::shared_ptr<activeProductConnection>& predecessor = nullptr) {
    auto c = std::make_shared<activeProductConnection>();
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
  static maintenanceDigest DigestOf(const activeProductConnection& c) {
    return base::crypto::Sha256(c.envelope);
  }
};

TEST_F(MaintenancePublicationTest, OnlyTheOpenedCurrentConnectionOfTheDigestIsBound) {
  auto c = Opened(owner);
  const maintenanceDigest digest = DigestOf(*c);

  maintenanceDigest other = digest;
  other[0] ^= 1;
  EXPECT_RESULT_ERROR(pkg->maintenancePublication(other), ErrMaintenanceContinuationUnavailable);
  EXPECT_RESULT_ERROR(pkg->maintenancePublication(maintenanceDigest{}),
                      ErrMaintenanceContinuationUnavailable);
  EXPECT_FALSE(pkg->currentMaintenancePublication(nullptr, digest));

  // Each flag the run sets or has not yet set, one at a time.
  struct flagCase {
    const char* name;
    bool activeProductConnection::* flag;
    bool refusedWhen;
  } flags[] = {
      {"relay not started", &activeProductConnection::initialRelayStarted, false},
      {"relay not opened", &activeProductConnection::initialRelayOpened, false},
      {"marked ready", &activeProductConnection::ready, true},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.name);
    (*c).*f.flag = f.refusedWhen;
    EXPECT_RESULT_ERROR(pkg->maintenancePublication(digest), ErrMaintenanceContinuationUnavailable);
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
}  // namespace cspcompanionruntime
