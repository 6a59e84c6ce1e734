#include "companion/internal/platform/lock.h"

#include <gtest/gtest.h>

#include "companion/internal/platform/files.h"
#include "companion/internal/platform/scratch_dir.h"

namespace platform {
namespace {

// A directory cannot be opened for writing, yet two opens of it exclude
// each other with whole-object locks, in the same process too.
TEST(TryLockWhole, ExcludesAnotherOpenOfADirectory) {
  ScratchDir dir;
  Fd first = OpenAncestorDirectory(dir.path()).value_or(Fd());
  Fd second = OpenAncestorDirectory(dir.path()).value_or(Fd());
  Fd third = OpenAncestorDirectory(dir.path()).value_or(Fd());
  ASSERT_TRUE(first.valid() && second.valid() && third.valid());

  EXPECT_EQ(TryLockWhole(first.get(), LockMode::kExclusive).value_or(false), true);
  EXPECT_EQ(TryLockWhole(second.get(), LockMode::kShared).value_or(true), false);
  ASSERT_FALSE(LockWholeWait(first.get(), LockMode::kShared));  // converted
  EXPECT_EQ(TryLockWhole(second.get(), LockMode::kShared).value_or(false), true);
  EXPECT_EQ(TryLockWhole(third.get(), LockMode::kExclusive).value_or(true), false);

  first.Close();  // a lock goes with its open
  second.Close();
  EXPECT_EQ(TryLockWhole(third.get(), LockMode::kExclusive).value_or(false), true);
}

}  // namespace
}  // namespace platform
