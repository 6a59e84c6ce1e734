#include "companion/internal/platform/file_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/path.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"
#include "testkit/error_assert.h"

namespace platform {
namespace {

// A POSIX ACL in its extended-attribute form: version 2, then (tag, perm, id)
// entries in tag order. Tags: user_obj 1, user 2, group_obj 4, mask 0x10, other 0x20.
std::vector<std::uint8_t> AclAttribute(
    std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::vector<std::uint8_t> out = {2, 0, 0, 0};
  for (const auto& e : entries) {
    std::uint16_t tag = static_cast<std::uint16_t>(e[0]);
    std::uint16_t perm = static_cast<std::uint16_t>(e[1]);
    std::uint32_t id = e[2];
    out.insert(out.end(), {std::uint8_t(tag), std::uint8_t(tag >> 8), std::uint8_t(perm),
                           std::uint8_t(perm >> 8), std::uint8_t(id), std::uint8_t(id >> 8),
                           std::uint8_t(id >> 16), std::uint8_t(id >> 24)});
  }
  return out;
}

constexpr std::uint32_t kUndefinedId = 0xFFFFFFFF;

class FileSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  Fd MakeDirectory(const std::string& name, mode_t mode) {
    std::string path = scratch_ / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  ScratchDir scratch_;
  uid_t user_ = ::geteuid();
};

TEST_F(FileSecurityTest, DirectoryVerdicts) {
  Fd ownerOnly = MakeDirectory("private", 0700);
  EXPECT_EQ(CheckOwnerOnly(ownerOnly.get(), ObjectKind::kDirectory, user_),
            OwnerVerdict::kOwnerOnly);
  EXPECT_EQ(CheckOwnerOnly(ownerOnly.get(), ObjectKind::kFile, user_),
            OwnerVerdict::kWrongIdentity);
  EXPECT_EQ(CheckOwnerOnly(ownerOnly.get(), ObjectKind::kDirectory, user_ + 1),
            OwnerVerdict::kWrongOwner);

  Fd open = MakeDirectory("open", 0755);
  EXPECT_EQ(CheckOwnerOnly(open.get(), ObjectKind::kDirectory, user_), OwnerVerdict::kWrongAccess);
  ASSERT_FALSE(MakeOwnerOnly(open.get(), ObjectKind::kDirectory, user_));
  EXPECT_EQ(CheckOwnerOnly(open.get(), ObjectKind::kDirectory, user_), OwnerVerdict::kOwnerOnly);
}

TEST_F(FileSecurityTest, RequireOwnerOnlyGivesTheCallersErrorForEachVerdict) {
  const base::Error identity = base::Error::Fixed("identity");
  const base::Error owner = base::Error::Fixed("owner");
  const base::Error access = base::Error::Fixed("access");
  const OwnerVerdictErrors errors{identity, owner, access};
  Fd ownerOnly = MakeDirectory("private", 0700);
  Fd open = MakeDirectory("open", 0755);
  const int dir = ownerOnly.get();
  EXPECT_FALSE(RequireOwnerOnly(dir, ObjectKind::kDirectory, user_, errors));
  EXPECT_TRUE(base::Is(RequireOwnerOnly(dir, ObjectKind::kFile, user_, errors), identity));
  EXPECT_TRUE(base::Is(RequireOwnerOnly(dir, ObjectKind::kDirectory, user_ + 1, errors), owner));
  EXPECT_TRUE(
      base::Is(RequireOwnerOnly(open.get(), ObjectKind::kDirectory, user_, errors), access));
}

TEST_F(FileSecurityTest, DefaultAclIsRefusedUntilRemoved) {
  Fd dir = MakeDirectory("inherits", 0700);
  auto acl = AclAttribute({{1, 7, kUndefinedId}, {4, 0, kUndefinedId}, {0x20, 0, kUndefinedId}});
  if (::fsetxattr(dir.get(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  }
  struct stat st{};
  ASSERT_EQ(::fstat(dir.get(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0700u);  // the mode alone looks owner-only
  EXPECT_EQ(CheckOwnerOnly(dir.get(), ObjectKind::kDirectory, user_), OwnerVerdict::kWrongAccess);
  ASSERT_FALSE(MakeOwnerOnly(dir.get(), ObjectKind::kDirectory, user_));
  EXPECT_EQ(CheckOwnerOnly(dir.get(), ObjectKind::kDirectory, user_), OwnerVerdict::kOwnerOnly);
}

TEST_F(FileSecurityTest, FileVerdicts) {
  Fd dir = MakeDirectory("files", 0700);
  auto file = OpenFileAt(dir.get(), "one", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file) << file.error();
  ASSERT_FALSE(MakeOwnerOnly(file->get(), ObjectKind::kFile, user_));
  EXPECT_EQ(CheckOwnerOnly(file->get(), ObjectKind::kFile, user_), OwnerVerdict::kOwnerOnly);

  // A named-user access ACL admits another user.
  auto acl = AclAttribute({{1, 6, kUndefinedId},
                           {2, 6, 4242},
                           {4, 0, kUndefinedId},
                           {0x10, 6, kUndefinedId},
                           {0x20, 0, kUndefinedId}});
  if (::fsetxattr(file->get(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0) {
    EXPECT_EQ(CheckOwnerOnly(file->get(), ObjectKind::kFile, user_), OwnerVerdict::kWrongAccess);
    ASSERT_FALSE(MakeOwnerOnly(file->get(), ObjectKind::kFile, user_));
    EXPECT_EQ(CheckOwnerOnly(file->get(), ObjectKind::kFile, user_), OwnerVerdict::kOwnerOnly);
  }

  ASSERT_EQ(::linkat(dir.get(), "one", dir.get(), "two", 0), 0);
  EXPECT_EQ(CheckOwnerOnly(file->get(), ObjectKind::kFile, user_), OwnerVerdict::kWrongIdentity);
}

TEST_F(FileSecurityTest, OpenersRefuseLinksAndDoNotBlockOnFifos) {
  Fd dir = MakeDirectory("walk", 0700);
  ASSERT_EQ(::mkdirat(dir.get(), "real", 0700), 0);
  ASSERT_EQ(::symlinkat("real", dir.get(), "link"), 0);
  ASSERT_EQ(::mkfifoat(dir.get(), "fifo", 0600), 0);

  EXPECT_TRUE(OpenDirectoryPath(scratch_ / "walk/real"));
  // Under O_DIRECTORY | O_NOFOLLOW a link is "not a directory".
  EXPECT_EQ(ErrnoOf(testkit::ErrorOf(OpenDirectoryPath(scratch_ / "walk/link"))), ENOTDIR);
  EXPECT_EQ(ErrnoOf(testkit::ErrorOf(OpenDirectoryPath(scratch_ / "walk/link/inner"))), ENOTDIR);
  EXPECT_EQ(ErrnoOf(testkit::ErrorOf(OpenFileAt(dir.get(), "link", O_RDONLY))), ELOOP);
  // For the ancestors of an object the kernel resolves links.
  EXPECT_TRUE(OpenAncestorDirectory(scratch_ / "walk/link"));
  EXPECT_EQ(ErrnoOf(testkit::ErrorOf(OpenAncestorDirectory(scratch_ / "walk/fifo"))), ENOTDIR);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(OpenAncestorDirectory(scratch_ / "walk/../walk")),
                       ErrPathNotAbsolutable));
  auto fifo = OpenFileAt(dir.get(), "fifo", O_RDONLY);  // returns at once: O_NONBLOCK
  ASSERT_TRUE(fifo) << fifo.error();
  EXPECT_EQ(CheckOwnerOnly(fifo->get(), ObjectKind::kFile, user_), OwnerVerdict::kWrongIdentity);
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(OpenFileAt(dir.get(), "../x", O_RDONLY)), ErrPathElementRejected));
}

TEST_F(FileSecurityTest, TheWalkNeedsOnlySearchPermissionOnTheWay) {
  // Like a home folder of mode 0711: others may enter it but not list it. Only
  // an unprivileged run can tell, since root may list anything.
  MakeDirectory("enter-only", 0700);
  ASSERT_EQ(::mkdir((scratch_ / "enter-only/inner").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((scratch_ / "enter-only").c_str(), 0100), 0);
  auto inner = OpenDirectoryPath(scratch_ / "enter-only/inner");
  EXPECT_TRUE(inner) << inner.error();
  auto made = OpenDirectoryPath(scratch_ / "enter-only/inner/new/deeper", true);
  EXPECT_TRUE(made) << made.error();
  // The directory asked for is opened for reading, so it must be listable.
  if (::geteuid() != 0) {
    EXPECT_EQ(ErrnoOf(testkit::ErrorOf(OpenDirectoryPath(scratch_ / "enter-only"))), EACCES);
  }
  ASSERT_EQ(::chmod((scratch_ / "enter-only").c_str(), 0700), 0);  // lets the scratch go
}

TEST_F(FileSecurityTest, NoReplaceRenameKeepsTheTarget) {
  Fd dir = MakeDirectory("rename", 0700);
  for (const char* name : {"a", "b"}) {
    auto f = OpenFileAt(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(WriteAllTo(f->get(), base::AsBytes(name)));
  }
  EXPECT_EQ(ErrnoOf(RenameAt(dir.get(), "a", "b", RenameMode::kNoReplace)), EEXIST);
  auto b = OpenFileAt(dir.get(), "b", O_RDONLY);
  ASSERT_TRUE(b);
  std::uint8_t buf[4] = {};
  EXPECT_EQ(ASSERT_VALUE(ReadInto(b->get(), buf)), 1u);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_FALSE(RenameAt(dir.get(), "a", "b", RenameMode::kReplace));
}

TEST(LocalDiskFileSystemTest, LocalDisksOnlyWithoutOverlay) {
  struct Case {
    unsigned long type;
    bool local;
  };
  const Case cases[] = {
      {0xEF53, true},       // ext2/3/4
      {0x58465342, true},   // xfs
      {0x9123683E, true},   // btrfs
      {0xF2F52010, true},   // f2fs
      {0x2FC12FC1, true},   // zfs
      {0xCA451A4E, true},   // bcachefs
      {0x01021994, false},  // tmpfs
      {0x858458F6, false},  // ramfs
      {0x6969, false},      // nfs
      {0xFF534D42, false},  // cifs
      {0xFE534D42, false},  // smb2
      {0x65735546, false},  // fuse
      {0x794C7630, false},  // overlayfs
  };
  for (const Case& c : cases) EXPECT_EQ(LocalDiskFileSystem(c.type), c.local) << std::hex << c.type;
}

TEST_F(FileSecurityTest, ScratchIsOnALocalFileSystem) {
  Fd dir = MakeDirectory("fs", 0700);
  auto local = OnLocalFileSystem(dir.get());
  ASSERT_TRUE(local);
  EXPECT_TRUE(*local);
}

}  // namespace
}  // namespace platform
