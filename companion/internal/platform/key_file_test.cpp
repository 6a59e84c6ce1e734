#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/sealing.h"
#include "testkit/error_assert.h"

namespace platform {
namespace {

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_EQ(::mkdir((scratch_ / "keys").c_str(), 0700), 0);
  }

  std::string KeyPath() const { return scratch_ / "keys/wrapping.key"; }

  void WriteFile(const std::string& path, base::ByteView content, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::fchmod(fd.get(), mode), 0);
    ASSERT_FALSE(WriteAllTo(fd.get(), content));
  }

  ScratchDir scratch_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(KeyFileTest, CreatesOnceAndLoadsTheSameKey) {
  auto store = NewKeyFileKeyStore(KeyPath());
  EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load(ctx_)), ErrWrappingKeyAbsent));
  auto made = store->LoadOrCreate(ctx_, base::SystemRandom());
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->size(), kWrappingKeySize);

  auto again = NewKeyFileKeyStore(KeyPath())->LoadOrCreate(ctx_, base::SystemRandom());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(base::ToBytes(again->view()), base::ToBytes(made->view()));

  struct stat st{};
  ASSERT_EQ(::lstat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 40);
  // No pending file is left beside the key.
  auto dir = OpenDirectoryPath(scratch_ / "keys");
  ASSERT_TRUE(dir);
  EXPECT_EQ(ASSERT_VALUE(ListDirectory(dir->get())).size(), 1u);
}

TEST_F(KeyFileTest, RefusesKeysOthersCouldReachOrThatAreMalformed) {
  base::Bytes good = {'Q', 'S', 'W', 'K', 'E', 'Y', 1, 0};
  good.resize(40, 0x55);
  struct Case {
    const char* what;
    base::Bytes content;
    mode_t mode;
  } cases[] = {
      {"readable by the group", good, 0640},
      {"one byte short", base::Bytes(good.begin(), good.end() - 1), 0600},
      {"wrong magic", base::Bytes(40, 0x55), 0600},
  };
  for (const Case& c : cases) {
    ::unlink(KeyPath().c_str());
    WriteFile(KeyPath(), c.content, c.mode);
    auto store = NewKeyFileKeyStore(KeyPath());
    EXPECT_TRUE(base::Is(testkit::ErrorOf(store->Load(ctx_)), ErrWrappingKeyUnavailable)) << c.what;
    // An unusable key is never replaced by a new one.
    EXPECT_TRUE(base::Is(testkit::ErrorOf(store->LoadOrCreate(ctx_, base::SystemRandom())),
                         ErrWrappingKeyUnavailable))
        << c.what;
  }

  ::unlink(KeyPath().c_str());
  WriteFile(KeyPath(), good, 0600);
  ASSERT_TRUE(NewKeyFileKeyStore(KeyPath())->Load(ctx_));
  ASSERT_EQ(::link(KeyPath().c_str(), (scratch_ / "keys/second").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewKeyFileKeyStore(KeyPath())->Load(ctx_)),
                       ErrWrappingKeyUnavailable));
}

TEST_F(KeyFileTest, RefusesAnOpenDirectoryALinkAndARelativePath) {
  ASSERT_EQ(::chmod((scratch_ / "keys").c_str(), 0755), 0);
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(NewKeyFileKeyStore(KeyPath())->LoadOrCreate(ctx_, base::SystemRandom())),
      ErrWrappingKeyUnavailable));
  ASSERT_EQ(::chmod((scratch_ / "keys").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("keys", (scratch_ / "via-link").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewKeyFileKeyStore(scratch_ / "via-link/wrapping.key")
                                            ->LoadOrCreate(ctx_, base::SystemRandom())),
                       ErrWrappingKeyUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewKeyFileKeyStore("keys/wrapping.key")->Load(ctx_)),
                       ErrWrappingKeyUnavailable));
}

TEST_F(KeyFileTest, AnEndedContextGivesItsReason) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewKeyFileKeyStore(KeyPath())->Load(ctx)),
                       ErrWrappingKeyCancelled));
}

}  // namespace
}  // namespace platform
