#include "companion/cspvault/serving_checks.h"

#include <gtest/gtest.h>

#include "companion/cspvault/store_testing.h"

namespace cspvault {
namespace {

using namespace store_testing;

TEST(ServingChecks, OpenThenClosedStore) {
  platform::ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  auto store = Store::Create(scratch / "vault", kPassphrase, base::WallTime(), kNoWords);
  ASSERT_TRUE(store) << store.error();
  const RecordID live = ID(0x01);
  ASSERT_FALSE(store->Commit(Tx(Puts(MakePut(live, "live")))));

  // Both an absent and a live probe id answer for an open store.
  for (const RecordID& probe : {ID(0x02), live}) {
    EXPECT_FALSE(CheckServing(*store, probe));
    auto m = ServingManifest(*store, probe);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->TransactionGeneration, store->Manifest().TransactionGeneration);
  }

  ASSERT_FALSE(store->Close());
  EXPECT_TRUE(CheckServing(*store, live).SameAs(ErrVaultClosed));
  auto closed = ServingManifest(*store, live);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().SameAs(ErrVaultClosed));
}

TEST(ServingChecks, AbsentStoreIsClosed) {
  EXPECT_TRUE(CheckServing(Store(), ID(0x01)).SameAs(ErrVaultClosed));
  auto m = ServingManifest(Store(), ID(0x01));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().SameAs(ErrVaultClosed));
}

}  // namespace
}  // namespace cspvault
