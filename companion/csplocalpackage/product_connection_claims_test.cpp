// The package's current and running product connections: which install
// holds, which claims are refused, and that a dropped or retired
// connection's post-join owner is closed and its envelope copy wiped.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_post_join_owner.h"

namespace csplocalpackage {
namespace {

class ProductConnectionClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = root.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    pkg = ASSERT_VALUE(OpenLocalPackage(std::move(config)));
  }
  void TearDown() override {
    if (pkg) {
      EXPECT_FALSE(pkg->Close());
    }
  }

  struct prepared {
    std::shared_ptr<cspcompanionrecords::activeProductConnection> connection;
    std::shared_ptr<testkit::FakePostJoinOwner> owner;
  };
  static prepared Prepared() {
    prepared p{std::make_shared<cspcompanionrecords::activeProductConnection>(),
               std::make_shared<testkit::FakePostJoinOwner>()};
    p.connection->postJoin = p.owner;
    p.connection->envelope = base::Bytes(48, 0x4e);
    return p;
  }
  // The connection's owner closed and its envelope copy gone.
  static void ExpectDropped(const prepared& p) {
    EXPECT_TRUE(p.owner->Closed());
    EXPECT_TRUE(p.connection->envelope.empty());
    EXPECT_EQ(p.connection->postJoin, nullptr);
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir root;
  std::unique_ptr<LocalPackage> pkg;
};

TEST_F(ProductConnectionClaimsTest, AnInstallHoldsOnlyOverTheExpectedReadyPredecessor) {
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  EXPECT_RESULT_ERROR(pkg->claimProductPostJoinOwner(), ErrProductConnectionNotPrepared);

  prepared first = Prepared();
  ASSERT_FALSE(pkg->installProductConnection(first.connection, nullptr));
  EXPECT_FALSE(first.owner->Closed());

  // A second preparation that expected no current connection, and one that
  // expected the first while it is not ready: both raced.
  prepared expectedNone = Prepared();
  EXPECT_ERROR(pkg->installProductConnection(expectedNone.connection, nullptr),
               ErrProductConnectionRaced);
  ExpectDropped(expectedNone);
  prepared notReady = Prepared();
  EXPECT_ERROR(pkg->installProductConnection(notReady.connection, first.connection),
               ErrProductConnectionRaced);
  ExpectDropped(notReady);

  // A connection no run claimed is not retired.
  pkg->retireProductConnection(first.connection);
  EXPECT_FALSE(first.owner->Closed());

  EXPECT_EQ(ASSERT_VALUE(pkg->claimProductConnectionForRun()), first.connection);
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);
  EXPECT_EQ(ASSERT_VALUE(pkg->claimProductPostJoinOwner()), first.owner);
  EXPECT_RESULT_ERROR(pkg->claimProductPostJoinOwner(), ErrProductConnectionNotPrepared);
  first.connection->ready = true;  // as the run marks it

  // Ready and alone in the running set: a further connection replaces it.
  prepared second = Prepared();
  ASSERT_FALSE(pkg->installProductConnection(second.connection, first.connection));
  EXPECT_EQ(ASSERT_VALUE(pkg->claimProductConnectionForRun()), second.connection);
  second.connection->ready = true;

  // Two connections running: no third beside them.
  prepared third = Prepared();
  EXPECT_ERROR(pkg->installProductConnection(third.connection, second.connection),
               ErrProductConnectionRaced);
  ExpectDropped(third);

  // The replaced connection retires without touching the current one.
  pkg->retireProductConnection(first.connection);
  ExpectDropped(first);
  EXPECT_FALSE(second.owner->Closed());
  prepared fourth = Prepared();
  ASSERT_FALSE(pkg->installProductConnection(fourth.connection, second.connection));

  // The Join host's claim first: the run can no longer take the connection.
  EXPECT_EQ(ASSERT_VALUE(pkg->claimProductPostJoinOwner()), fourth.owner);
  EXPECT_RESULT_ERROR(pkg->claimProductConnectionForRun(), ErrProductConnectionNotPrepared);

  // The replaced one retires with its own owner only.
  pkg->retireProductConnection(second.connection);
  ExpectDropped(second);
  EXPECT_FALSE(fourth.owner->Closed());
}

TEST_F(ProductConnectionClaimsTest, ARetiredCurrentConnectionLeavesNoneToClaim) {
  prepared only = Prepared();
  ASSERT_FALSE(pkg->installProductConnection(only.connection, nullptr));
  EXPECT_EQ(ASSERT_VALUE(pkg->claimProductConnectionForRun()), only.connection);
  pkg->retireProductConnection(only.connection);
  ExpectDropped(only);
  EXPECT_RESULT_ERROR(pkg->claimProductPostJoinOwner(), ErrProductConnectionNotPrepared);
  // With no current connection a preparation expecting none installs again.
  prepared next = Prepared();
  EXPECT_FALSE(pkg->installProductConnection(next.connection, nullptr));
}

}  // namespace
}  // namespace csplocalpackage
