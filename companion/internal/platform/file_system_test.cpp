#include "companion/internal/platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "companion/internal/platform/scratch_dir.h"
#include "companion/internal/platform/system_error.h"

namespace platform {
namespace {

TEST(LinkAt, NewNameOfTheSameFileThatNeverReplaces) {
  ScratchDir dir;
  Fd root = OpenDirectoryPath(dir.path()).value_or(Fd());
  ASSERT_TRUE(root.valid());
  base::Result<Fd> file = OpenFileAt(root.get(), "one", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file) << file.error();
  ASSERT_FALSE(WriteAllTo(file->get(), base::AsBytes("x")));

  ASSERT_FALSE(LinkAt(root.get(), "one", root.get(), "two"));
  EXPECT_EQ(StatEntryAt(root.get(), "one")->st_ino, StatEntryAt(root.get(), "two")->st_ino);

  // A planted link at the new name is neither followed nor replaced.
  ASSERT_EQ(::symlinkat("elsewhere", root.get(), "planted"), 0);
  base::Error err = LinkAt(root.get(), "one", root.get(), "planted");
  EXPECT_EQ(ErrnoOf(err), EEXIST);
  EXPECT_TRUE(S_ISLNK(StatEntryAt(root.get(), "planted")->st_mode));
  EXPECT_FALSE(StatEntryAt(root.get(), "elsewhere"));

  EXPECT_TRUE(base::Is(LinkAt(root.get(), "one", root.get(), "../x"), ErrPathElementRejected));
}

TEST(FileSystem, OverridingOneOperationKeepsTheOthersOnTheSystem) {
  struct CountingSyncs : FileSystem {
    base::Error Sync(int fd) override {
      ++syncs;
      return FileSystem::Sync(fd);
    }
    int syncs = 0;
  } files;
  ScratchDir dir;
  Fd root = OpenDirectoryPath(dir.path()).value_or(Fd());
  ASSERT_TRUE(root.valid());
  FileSystem& fs = files;
  base::Result<Fd> file = fs.OpenFileAt(root.get(), "f", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file) << file.error();
  ASSERT_FALSE(fs.WriteAll(file->get(), base::AsBytes("abc")));
  ASSERT_FALSE(fs.Sync(file->get()));
  ASSERT_FALSE(fs.Sync(root.get()));
  EXPECT_EQ(files.syncs, 2);
  ASSERT_EQ(::lseek(file->get(), 0, SEEK_SET), 0);
  std::uint8_t buf[8];
  EXPECT_EQ(fs.Read(file->get(), buf).value_or(0), 3u);
  EXPECT_FALSE(fs.Close(*file));
  EXPECT_FALSE(file->valid());
  EXPECT_FALSE(SystemFileSystem().RenameAt(root.get(), "f", "g", RenameMode::kNoReplace));
  EXPECT_TRUE(SystemFileSystem().StatEntryAt(root.get(), "g"));
}

// An unnamed file has no name in its directory until it is linked, and the
// link never replaces a name that exists.
TEST(OpenUnnamedFileAt, NamedOnlyByItsLink) {
  ScratchDir dir;
  Fd root = OpenDirectoryPath(dir.path()).value_or(Fd());
  ASSERT_TRUE(root.valid());
  base::Result<Fd> file = OpenUnnamedFileAt(root.get(), O_WRONLY, 0600);
  if (!file && UnnamedFilesUnsupported(file.error())) GTEST_SKIP() << "no unnamed files here";
  ASSERT_TRUE(file) << file.error();
  ASSERT_FALSE(WriteAllTo(file->get(), base::AsBytes("data")));
  EXPECT_TRUE(ListDirectory(root.get())->empty());

  ASSERT_EQ(::symlinkat("elsewhere", root.get(), "planted"), 0);
  EXPECT_EQ(ErrnoOf(LinkDescriptorAt(file->get(), root.get(), "planted")), EEXIST);
  EXPECT_TRUE(S_ISLNK(StatEntryAt(root.get(), "planted")->st_mode));
  ASSERT_FALSE(LinkDescriptorAt(file->get(), root.get(), "named"));
  EXPECT_EQ(StatEntryAt(root.get(), "named")->st_size, 4);
  EXPECT_EQ(StatEntryAt(root.get(), "named")->st_mode & 07777, 0600u);
  EXPECT_TRUE(base::Is(LinkDescriptorAt(file->get(), root.get(), "../x"), ErrPathElementRejected));
}

// A directory moves with what it holds into another directory, never over a
// name that exists.
TEST(RenameBetween, MovesADirectoryAcrossWithoutReplacing) {
  ScratchDir dir;
  Fd root = OpenDirectoryPath(dir.path()).value_or(Fd());
  ASSERT_TRUE(root.valid());
  ASSERT_FALSE(MakeDirectoryAt(root.get(), "from", 0700));
  ASSERT_FALSE(MakeDirectoryAt(root.get(), "to", 0700));
  Fd from = OpenDirectoryAt(root.get(), "from").value_or(Fd());
  Fd to = OpenDirectoryAt(root.get(), "to").value_or(Fd());
  ASSERT_FALSE(MakeDirectoryAt(from.get(), "tree", 0700));
  ASSERT_FALSE(MakeDirectoryAt(to.get(), "taken", 0700));
  EXPECT_EQ(ErrnoOf(RenameBetween(from.get(), "tree", to.get(), "taken", RenameMode::kNoReplace)),
            EEXIST);
  ASSERT_FALSE(RenameBetween(from.get(), "tree", to.get(), "moved", RenameMode::kNoReplace));
  EXPECT_TRUE(ListDirectory(from.get())->empty());
  EXPECT_TRUE(S_ISDIR(StatEntryAt(to.get(), "moved")->st_mode));
}

// Only the root of a mount answers true; a link to one is not followed.
TEST(MountRootAt, TellsAMountRootFromADirectoryAndALink) {
  ScratchDir dir;
  Fd root = OpenDirectoryPath(dir.path()).value_or(Fd());
  Fd top = OpenDirectoryPath("/").value_or(Fd());
  ASSERT_TRUE(root.valid() && top.valid());
  ASSERT_FALSE(MakeDirectoryAt(root.get(), "plain", 0700));
  ASSERT_EQ(::symlinkat("/proc", root.get(), "to-proc"), 0);
  EXPECT_EQ(MountRootAt(root.get(), "plain"), false);
  EXPECT_EQ(MountRootAt(root.get(), "to-proc"), false);
  EXPECT_EQ(MountRootAt(top.get(), "proc"), true);
  EXPECT_TRUE(base::Is(MountRootAt(root.get(), "../x").error(), ErrPathElementRejected));
}

}  // namespace
}  // namespace platform
