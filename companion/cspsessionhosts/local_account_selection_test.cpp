#include "companion/cspsessionhosts/local_account_selection.h"

#include <gtest/gtest.h>

#include "companion/accountapi/assignment_testing.h"
#include "companion/accountapi/connection_selection.h"
#include "companion/cspsessionhosts/local_account_target_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using accountapi::testing::AssignmentFixture;
using accountapi::testing::kBg;

class LocalAccountSelectionTest : public AssignmentFixture {
 protected:
  std::shared_ptr<testing::fakePackage> parent = std::make_shared<testing::fakePackage>();
  testing::fakeScopes scopes;
};

TEST_F(LocalAccountSelectionTest, AccountRefusalsBecomeTheTargetText) {
  // Signed in without a selected context the account says the context
  // changed; the target does not pass that on.
  EXPECT_RESULT_ERROR(captureLocalAccountSelection(kBg, account.client),
                      accountnative::ErrContextChanged);
  auto got = NewLocalAccountTarget(kBg, parent, account.client, scopes);
  ASSERT_FALSE(got);
  EXPECT_ERROR(got.error(), ErrLocalAccountTargetUnavailable);
  EXPECT_EQ(scopes.opened, nullptr);
}

TEST_F(LocalAccountSelectionTest, SignedOutTargetWatchesTheConfirmation) {
  ASSERT_FALSE(account.client->Logout());
  auto target = ASSERT_VALUE(NewLocalAccountTarget(kBg, parent, account.client, scopes));
  EXPECT_FALSE(target->signedIn());
  EXPECT_EQ(scopes.opened, nullptr);
  auto view = ASSERT_VALUE(target->Prepare(kBg));
  EXPECT_EQ(view.RunRoot, "/run/parent");
  // A package with its own Runtime owns registry setups while signed out too.
  EXPECT_TRUE(registrySetupOwnerCurrent(parent.get(), kBg));
  EXPECT_FALSE(target->Close());
  EXPECT_EQ(parent->abandons, 1);
}

TEST_F(LocalAccountSelectionTest, ANewerConfirmationEndsTheSignedOutSelection) {
  ASSERT_FALSE(account.client->Logout());
  auto selection = ASSERT_VALUE(captureLocalAccountSelection(kBg, account.client));
  auto target = ASSERT_VALUE(NewLocalAccountTarget(kBg, parent, selection, scopes));
  // Signing out again confirms anew: the captured confirmation is no longer
  // current and its invalidation context has ended.
  ASSERT_FALSE(account.client->Logout());
  ASSERT_TRUE(selection->invalidation().Done());
  EXPECT_TRUE(target->Prepare(kBg).error());
  EXPECT_EQ(parent->prepares, 0);
  EXPECT_FALSE(target->Close());
}

}  // namespace
}  // namespace cspsessionhosts
