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

}  // namespace
}  // namespace platform
