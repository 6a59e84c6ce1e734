#include "filebridge/internal/filetransfer/metadata.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/file_service_peer.h"

namespace filetransfer {
namespace {

namespace fs = std::filesystem;

Time At(const char* text) { return *ParseRFC3339(text); }

struct Fixture {
  testkit::FileBridgeTempDir tmp;
  int root = -1;
  Fixture() {
    fs::create_directories(tmp.path() + "/root/dir/inner");
    fs::create_directories(tmp.path() + "/outside");
    std::ofstream(tmp.path() + "/root/dir/file.txt") << "x";
    std::ofstream(tmp.path() + "/root/a:b") << "x";
    fs::create_directory_symlink(tmp.path() + "/outside", tmp.path() + "/root/link");
    fs::create_directory_symlink(tmp.path() + "/root/dir", tmp.path() + "/root/dirlink");
    root = ::open((tmp.path() + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Fixture() {
    if (root >= 0) ::close(root);
  }
  struct stat Stat(const std::string& rel) const {
    struct stat st{};
    ::lstat((tmp.path() + "/root/" + rel).c_str(), &st);
    return st;
  }
};

TEST(RestoreMetadata, SetsTimesToTheNanosecond) {
  Fixture f;
  Metadata meta;
  meta.Modified = At("2020-09-13T12:26:40.1234567Z");
  meta.Created = At("2017-07-14T02:40:00Z");  // cannot be set here: skipped without a warning
  meta.Hidden = true;                         // no such attribute here: ignored
  EXPECT_TRUE(RestoreMetadata(f.root, "dir\\inner", meta).empty());
  struct stat st = f.Stat("dir/inner");
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  // An unset access time takes the modification time.
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456700);

  meta.Accessed = At("2023-11-14T22:13:20.000000005Z");
  EXPECT_TRUE(RestoreMetadata(f.root, "dir/file.txt", meta).empty());
  st = f.Stat("dir/file.txt");
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST(RestoreMetadata, UnsetModifiedLeavesTheWriteTime) {
  Fixture f;
  const struct stat before = f.Stat("dir");
  Metadata meta;
  meta.Accessed = At("2022-04-15T05:20:00Z");
  EXPECT_TRUE(RestoreMetadata(f.root, "dir", meta).empty());
  const struct stat after = f.Stat("dir");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, 1650000000);
}

TEST(RestoreMetadata, RefusedTargetsGiveTwoWarnings) {
  Fixture f;
  Metadata meta;
  meta.Modified = At("2020-09-13T12:26:40Z");
  meta.ReadOnly = true;
  const struct stat outside = [&] {
    struct stat st{};
    ::lstat((f.tmp.path() + "/outside").c_str(), &st);
    return st;
  }();
  struct Case {
    const char* name;
    const char* ending;
  } cases[] = {
      {"link", "Metadatenziel enthält eine Junction oder einen Reparse Point"},
      {"dirlink\\file.txt", "Metadatenziel enthält eine Junction oder einen Reparse Point"},
      {"a:b", "invalid argument"},
      {"dir\\..\\dir", "invalid argument"},
      {"dir\\\\inner", "invalid argument"},
      {"\\dir", "invalid argument"},
      {"dir\\file.txt\\x", "Not a directory"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> warnings = RestoreMetadata(f.root, c.name, meta);
    ASSERT_EQ(warnings.size(), 2u) << c.name;
    EXPECT_EQ(warnings[0], std::string(kWarnTimes) + c.ending) << c.name;
    EXPECT_EQ(warnings[1], std::string(kWarnTarget) + c.ending) << c.name;
  }
  // Nothing behind a link or under a refused name was touched.
  struct stat st{};
  ::lstat((f.tmp.path() + "/outside").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, outside.st_mtim.tv_sec);
  EXPECT_NE(f.Stat("a:b").st_mtim.tv_sec, 1600000000);
  EXPECT_NE(f.Stat("dir/file.txt").st_mtim.tv_sec, 1600000000);
  EXPECT_NE(f.Stat("dir/file.txt").st_mode & 0200, 0u);
}

TEST(RestoreMetadata, ReadOnlyClearsWriteBitsOfFilesOnly) {
  Fixture f;
  ::chmod((f.tmp.path() + "/root/dir/file.txt").c_str(), 0664);
  Metadata meta;
  meta.ReadOnly = true;
  EXPECT_TRUE(RestoreMetadata(f.root, "dir\\file.txt", meta).empty());
  EXPECT_EQ(f.Stat("dir/file.txt").st_mode & 07777, 0444u);
  const mode_t folder = f.Stat("dir").st_mode & 07777;
  EXPECT_TRUE(RestoreMetadata(f.root, "dir", meta).empty());
  EXPECT_EQ(f.Stat("dir").st_mode & 07777, folder);
  // Without read-only the mode stays as it is.
  meta.ReadOnly = false;
  EXPECT_TRUE(RestoreMetadata(f.root, "dir\\file.txt", meta).empty());
  EXPECT_EQ(f.Stat("dir/file.txt").st_mode & 07777, 0444u);
}

}  // namespace
}  // namespace filetransfer
