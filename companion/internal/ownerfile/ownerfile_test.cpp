#include "companion/internal/ownerfile/ownerfile.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/scripted_random.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace ownerfile {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Plant(const std::string& path, std::string_view content, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// A default ACL "u::rwx,g::---,o::---" in its extended-attribute form, as
// `setfacl -d -m u::rwx` leaves it: version 2, then (tag, perm, id) entries.
bool SetDefaultAcl(const std::string& dir) {
  const std::uint8_t acl[] = {2,    0, 0, 0,                           //
                              1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // user_obj rwx
                              4,    0, 0, 0, 0xff, 0xff, 0xff, 0xff,   // group_obj ---
                              0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other ---
  return ::setxattr(dir.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;
}

bool HasDefaultAcl(const std::string& dir) {
  return ::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

class OwnerFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }
  std::string At(const std::string& name) const { return scratch_ / name; }
  platform::ScratchDir scratch_;
};

TEST_F(OwnerFileTest, WriteExclusiveMakesAPrivateFileAndNeverTouchesAnExistingName) {
  auto written = WriteExclusive(At("box/file"), base::AsBytes("first"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, At("box/file"));
  EXPECT_EQ(ModeOf(At("box/file")), 0600u);
  EXPECT_EQ(ModeOf(At("box")), 0700u);  // the parent was made owner-only
  EXPECT_EQ(Contents(At("box/file")), "first");

  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteExclusive(At("box/file"), base::AsBytes("second"))),
                       ErrFileCreateRejected));
  EXPECT_EQ(Contents(At("box/file")), "first");

  // A link at the name is not followed and not replaced.
  Plant(At("target"), "kept");
  ASSERT_EQ(::symlink(At("target").c_str(), At("box/link").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteExclusive(At("box/link"), base::AsBytes("x"))),
                       ErrFileCreateRejected));
  EXPECT_EQ(Contents(At("target")), "kept");
}

// A home folder reached through a link: every function works below it, while
// a link at the object itself stays refused.
TEST_F(OwnerFileTest, LinkedAncestorIsFollowed) {
  ASSERT_EQ(::mkdir(At("real-home").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real-home", At("home").c_str()), 0);
  ASSERT_TRUE(EnsureDirectory(At("home/app")));
  ASSERT_TRUE(CreateOrCheckDirectory(At("home/app/sub")));
  auto temp = MkdirTemp(At("home/app"), "t-");
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_TRUE(temp->starts_with(At("home/app/t-"))) << *temp;
  ASSERT_TRUE(WriteExclusive(At("home/app/file"), base::AsBytes("secret")));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(Read(At("home/app/file"), 100)).view()), "secret");
  ASSERT_TRUE(OpenReadWrite(At("home/app/file")));
  EXPECT_EQ(ModeOf(At("real-home/app")), 0700u);
  EXPECT_EQ(ModeOf(At("real-home/app/file")), 0600u);
  EXPECT_EQ(ModeOf(At("real-home")), 0755u) << "an ancestor is never taken over";

  // The parent that WriteExclusive takes over is checked as an object.
  ASSERT_EQ(::symlink("real-home/app", At("app-link").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteExclusive(At("app-link/other"), base::AsBytes("x"))),
                       ErrHandleIdentityRejected));
  ASSERT_EQ(::symlink("real-home/app/file", At("home/app/file-link").c_str()), 0);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(Read(At("home/app/file-link"), 100)), ErrFileIdentityRejected));
}

TEST_F(OwnerFileTest, WriteExclusiveBounds) {
  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteExclusive(At("empty"), {})), ErrFilePayloadRejected));
  base::Bytes large(kMaxFileSize + 1, 'x');
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(WriteExclusive(At("large"), large)), ErrFilePayloadRejected));
  large.pop_back();
  ASSERT_TRUE(WriteExclusive(At("exact"), large));
  EXPECT_EQ(ASSERT_VALUE(Read(At("exact"), kMaxFileSize)).size(), kMaxFileSize);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(WriteExclusive(At("x/.."), base::AsBytes("x"))),
                       ErrFilePathRejected));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(WriteExclusive("/", base::AsBytes("x"))), ErrFilePathRejected));
}

TEST_F(OwnerFileTest, ReadRefusesEverythingButAPrivateFileWithinItsBound) {
  ASSERT_TRUE(WriteExclusive(At("d/plain"), base::AsBytes("12345")));
  auto content = Read(At("d/plain"), 5);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(base::AsString(content->view()), "12345");
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At("d/plain"), 4)), ErrFileSizeRejected));

  ASSERT_TRUE(WriteExclusive(At("d/linked"), base::AsBytes("x")));
  ASSERT_EQ(::link(At("d/linked").c_str(), At("d/second-name").c_str()), 0);
  ASSERT_EQ(::symlink(At("d/plain").c_str(), At("d/symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(At("d/fifo").c_str(), 0600), 0);  // would block a plain open for reading
  ASSERT_EQ(::mkdir(At("d/dir").c_str(), 0700), 0);
  Plant(At("d/shared"), "x", 0644);
  for (const char* name : {"d/linked", "d/symlink", "d/fifo", "d/dir", "d/shared"}) {
    EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At(name), 100)), ErrFileIdentityRejected)) << name;
  }

  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At("d/missing"), 100)), ErrFileUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At("d/plain"), 0)), ErrFileBoundRejected));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(Read(At("d/plain"), kMaxFileSize + 1)), ErrFileBoundRejected));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At("d/.."), 100)), ErrFilePathRejected));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(At("d/."), 100)), ErrFilePathRejected));
}

TEST_F(OwnerFileTest, OpenReadWriteCreatesPrivateAndRefusesASecondLink) {
  auto file = OpenReadWrite(At("rw"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(ModeOf(At("rw")), 0600u);
  ASSERT_EQ(::write(file->get(), "abc", 3), 3);
  file->Close();
  ASSERT_TRUE(OpenReadWrite(At("rw")));
  ASSERT_EQ(::link(At("rw").c_str(), At("rw2").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(OpenReadWrite(At("rw"))), ErrFileIdentityRejected));
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(OpenReadWrite(At("fifo"))), ErrFileIdentityRejected));
}

TEST_F(OwnerFileTest, EnsureTakesAnOpenDirectoryOverWhileCreateOrCheckRefusesIt) {
  ASSERT_EQ(::mkdir(At("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(At("open").c_str(), 0755), 0);

  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(CreateOrCheckDirectory(At("open"))), ErrHandleDACLRejected));
  EXPECT_EQ(ModeOf(At("open")), 0755u);

  auto ensured = EnsureDirectory(At("open/../open/"));
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ(*ensured, At("open"));
  EXPECT_EQ(ModeOf(At("open")), 0700u);
  EXPECT_TRUE(CreateOrCheckDirectory(At("open")));
}

TEST_F(OwnerFileTest, ADefaultAclIsRefusedOrRemoved) {
  ASSERT_EQ(::mkdir(At("acl").c_str(), 0700), 0);
  if (!SetDefaultAcl(At("acl"))) GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  EXPECT_TRUE(base::Is(testkit::ErrorOf(CreateOrCheckDirectory(At("acl"))), ErrHandleDACLRejected));
  EXPECT_TRUE(HasDefaultAcl(At("acl")));
  ASSERT_TRUE(EnsureDirectory(At("acl")));
  EXPECT_FALSE(HasDefaultAcl(At("acl")));

  // A directory made inside a parent with a default ACL does not keep it.
  ASSERT_TRUE(SetDefaultAcl(At("acl")));
  ASSERT_TRUE(CreateOrCheckDirectory(At("acl/child")));
  EXPECT_FALSE(HasDefaultAcl(At("acl/child")));
  EXPECT_EQ(ModeOf(At("acl/child")), 0700u);
}

TEST_F(OwnerFileTest, DirectoryRefusals) {
  for (const char* root : {"/", "/..", "//"}) {
    EXPECT_TRUE(base::Is(testkit::ErrorOf(EnsureDirectory(root)), ErrDirectoryPathRejected))
        << root;
    EXPECT_TRUE(base::Is(testkit::ErrorOf(CreateOrCheckDirectory(root)), ErrDirectoryPathRejected))
        << root;
  }
  EXPECT_TRUE(base::Is(testkit::ErrorOf(EnsureDirectory("")), ErrDirectoryPathRejected));

  ASSERT_EQ(::mkdir(At("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(At("real").c_str(), At("link").c_str()), 0);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(EnsureDirectory(At("link"))), ErrHandleIdentityRejected));
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(CreateOrCheckDirectory(At("link"))), ErrHandleIdentityRejected));
  EXPECT_EQ(ModeOf(At("real")), 0755u);  // the link's target was not changed

  Plant(At("file"), "x");
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(CreateOrCheckDirectory(At("file"))), ErrHandleIdentityRejected));

  if (::geteuid() == 0) {
    // Root can hand a directory to another account to see the owner check.
    ASSERT_EQ(::mkdir(At("foreign").c_str(), 0700), 0);
    ASSERT_EQ(::chown(At("foreign").c_str(), 4242, 4242), 0);
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(CreateOrCheckDirectory(At("foreign"))), ErrHandleOwnerRejected));
  }
}

TEST_F(OwnerFileTest, ANewDirectoryThatIsNotTheUsersIsRefusedNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the privilege to switch the file-system user";
  // A thread whose file-system user is another account creates directories
  // that this account does not own: the check after creation must see that
  // owner, never hand the directory over to the user first.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(At("shared").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(At("shared").c_str(), 0777), 0);
  base::Error err;
  std::thread([&] {
    ::setfsuid(4242);
    auto made = CreateOrCheckDirectory(At("shared/new"));
    err = made ? base::Error() : made.error();
    ::setfsuid(0);
  }).join();
  EXPECT_TRUE(base::Is(err, ErrHandleOwnerRejected)) << err;
  struct stat st{};
  ASSERT_EQ(::lstat(At("shared/new").c_str(), &st), 0);  // created, then refused: it stays
  EXPECT_EQ(st.st_uid, 4242u);
}

TEST_F(OwnerFileTest, MkdirTempSurvivesCollisionsUpToItsLimit) {
  ASSERT_TRUE(EnsureDirectory(At("tmp")));
  // Each attempt draws 16 bytes; script the names and make them exist first.
  base::ScriptedRandom random;
  base::Bytes script;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    base::Bytes name(16, static_cast<std::uint8_t>(attempt));
    script.insert(script.end(), name.begin(), name.end());
    if (attempt < kTempAttempts - 1) {
      ASSERT_EQ(::mkdir(At("tmp/native-" + base::ToHex(name)).c_str(), 0700), 0);
    }
  }
  random.Push(script);
  auto made = MkdirTemp(At("tmp"), "native-", random);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, At("tmp/native-" + base::ToHex(base::Bytes(16, kTempAttempts - 1))));
  EXPECT_EQ(ModeOf(*made), 0700u);

  // Now all eight names exist.
  base::ScriptedRandom again(script);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(MkdirTemp(At("tmp"), "native-", again)), ErrDirectoryCollision));

  auto fresh = MkdirTemp(At("tmp"), "session-");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(platform::BaseName(*fresh).size(), std::string("session-").size() + 32);
}

}  // namespace
}  // namespace ownerfile
