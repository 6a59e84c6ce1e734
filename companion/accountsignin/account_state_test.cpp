#include "companion/accountsignin/account_state.h"

#include <gtest/gtest.h>

#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

const accountIdentity kAlice{"https://issuer.test/realms/r", "a-sub", "thumb-a"};
const accountIdentity kBob{"https://issuer.test/realms/r", "b-sub", "thumb-b"};

TEST(AccountGeneration, CommitRefusesWithoutRunningSave) {
  accountGeneration owner;
  const std::uint64_t g = owner.advance();
  ASSERT_TRUE(owner.commit(g, kAlice, [] { return base::Error(); }).ok());

  int saves = 0;
  auto save = [&] {
    ++saves;
    return base::Error();
  };
  struct Row {
    const char* name;
    std::uint64_t expected;
    accountIdentity identity;
    bool withSave;
  };
  const Row rows[] = {
      {"generation 0", 0, kAlice, true},
      {"another generation", g + 1, kAlice, true},
      {"no save step", g, kAlice, false},
      {"empty subject", g, {kAlice.issuer, "", kAlice.thumbprint}, true},
      {"another identity already bound", g, kBob, true},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(
        testkit::IsError(owner.commit(row.expected, row.identity,
                                      row.withSave ? std::function<base::Error()>(save) : nullptr),
                         ErrContextChanged))
        << row.name;
  }
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(owner.commit(g, kAlice, save).ok());  // the same identity again
  EXPECT_EQ(saves, 1);
}

TEST(AccountGeneration, AFailingSaveIsUnavailableAndBindsNothing) {
  accountGeneration owner;
  const std::uint64_t g = owner.advance();
  EXPECT_TRUE(
      testkit::IsError(owner.commit(g, kAlice, [] { return base::Error::Fixed("disk full"); }),
                       ErrServiceUnavailable));
  EXPECT_FALSE(owner.current(g, kAlice));
  EXPECT_TRUE(owner.snapshot().identity.empty());
}

TEST(AccountGeneration, SnapshotsAreCurrentOnlyInTheirGenerationWithTheBoundIdentity) {
  accountGeneration owner;
  const std::uint64_t g = owner.advance();
  EXPECT_FALSE(owner.current(g, accountIdentity{}));  // empty identity never current
  ASSERT_TRUE(owner.commit(g, kAlice, [] { return base::Error(); }).ok());
  EXPECT_TRUE(owner.current(g, kAlice));
  EXPECT_FALSE(owner.current(g, kBob));
  accountIdentity oneByte = kAlice;
  oneByte.thumbprint.back() ^= 0x20;
  EXPECT_FALSE(owner.current(g, oneByte));
  owner.advance();  // a new sign-in
  EXPECT_FALSE(owner.current(g, kAlice));
}

TEST(AccountGeneration, LogoutWithAStaleSnapshotChangesNothingAndWithoutOneAlwaysProceeds) {
  accountGeneration owner;
  const std::uint64_t g = owner.advance();
  ASSERT_TRUE(owner.commit(g, kAlice, [] { return base::Error(); }).ok());

  int actions = 0;
  auto action = [&] {
    ++actions;
    return base::Error();
  };
  EXPECT_TRUE(
      testkit::IsError(owner.logoutCurrent(accountSnapshot{g, kBob}, action), ErrContextChanged));
  EXPECT_TRUE(testkit::IsError(owner.logoutCurrent(accountSnapshot{g + 1, kAlice}, action),
                               ErrContextChanged));
  EXPECT_EQ(actions, 0);
  EXPECT_TRUE(owner.current(g, kAlice));

  ASSERT_TRUE(owner.logoutCurrent(accountSnapshot{g, kAlice}, action).ok());
  EXPECT_EQ(actions, 1);
  EXPECT_EQ(owner.snapshot().generation, g + 1);
  EXPECT_TRUE(owner.snapshot().identity.empty());

  // Without a snapshot it always raises; without an action it fails afterwards.
  EXPECT_TRUE(testkit::IsError(owner.logoutCurrent(std::nullopt, nullptr), ErrServiceUnavailable));
  EXPECT_EQ(owner.snapshot().generation, g + 2);
  const base::Error actionErr = base::Error::Fixed("delete failed");
  EXPECT_TRUE(owner.logoutCurrent(std::nullopt, [&] { return actionErr; }).SameAs(actionErr));
  EXPECT_EQ(owner.snapshot().generation, g + 3);
}

}  // namespace
}  // namespace accountsignin
