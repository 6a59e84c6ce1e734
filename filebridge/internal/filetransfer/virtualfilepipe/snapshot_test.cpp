#include "filebridge/internal/filetransfer/virtualfilepipe/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace virtualfilepipe {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kEpoch = 116444736000000000ull;
// 2020-09-13T12:26:40.1234567Z as a Windows file time.
constexpr std::uint64_t kTime = kEpoch + 1600000000ull * 10000000 + 1234567;

Binding Folder(const std::string& name, std::uint64_t modified = kTime) {
  Binding b;
  b.Description = {name, 0, 0x10, 0, 0, modified};
  return b;
}

Binding File(const std::string& name, std::uint64_t size) {
  Binding b;
  b.Description = {name, size, 0x80, 0, 0, kTime};
  return b;
}

struct Fixture {
  testkit::FileBridgeTempDir tmp;
  std::string dest;
  Fixture() : dest(tmp.path() + "/dest") { fs::create_directories(dest + "/kept"); }
  std::int64_t MtimeSec(const std::string& rel) const {
    struct stat st{};
    ::lstat((dest + "/" + rel).c_str(), &st);
    return st.st_mtim.tv_sec;
  }
};

std::vector<std::string> Names(const destinationSnapshot& s) {
  std::vector<std::string> out;
  for (const newDirectory& d : s.newDirs()) out.push_back(d.name);
  return out;
}

TEST(Snapshot, RecordsNewFoldersDeepestFirstAndRestoresThem) {
  Fixture f;
  const std::vector<Binding> bindings = {
      Folder("a"),    Folder("a\\b"),      File("a\\b\\f.txt", 3), Folder("a\\b\\c"),
      Folder("kept"), Folder("notime", 0), File("kept\\g.txt", 0)};
  auto snapshot = ASSERT_VALUE(captureDestination(f.dest, bindings));
  EXPECT_EQ(Names(snapshot), (std::vector<std::string>{"a\\b\\c", "a\\b", "a"}));

  fs::create_directories(f.dest + "/a/b/c");
  fs::create_directories(f.dest + "/notime");
  std::ofstream(f.dest + "/a/b/f.txt") << "abc";
  std::ofstream(f.dest + "/kept/g.txt");
  EXPECT_EQ(snapshot.restoreAfterCopy(bindings), std::vector<std::string>{});
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    struct stat st{};
    ::lstat((f.dest + "/" + dir).c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << dir;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456700) << dir;
  }
  EXPECT_NE(f.MtimeSec("notime"), 1600000000);
  EXPECT_NE(f.MtimeSec("kept"), 1600000000);
  snapshot.close();
  snapshot.close();
  EXPECT_TRUE(snapshot.restoreAfterCopy(bindings).empty());
}

TEST(Snapshot, IncompleteCopiesRestoreNothing) {
  const std::vector<Binding> bindings = {Folder("a"), File("a\\f.txt", 10), Folder("a\\d")};
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string_view warning;
  } cases[] = {
      {"short file", [](const std::string& d) { std::ofstream(d + "/a/f.txt") << "12345"; },
       kWarnFileMismatch},
      {"folder at a file", [](const std::string& d) { fs::create_directory(d + "/a/f.txt"); },
       kWarnFileMismatch},
      {"missing file", [](const std::string&) {}, kWarnIncomplete},
      {"linked file",
       [](const std::string& d) { fs::create_symlink(d + "/../outside", d + "/a/f.txt"); },
       kWarnIncomplete},
      // Neither a link nor a regular file: the file is missing as a file.
      {"pipe at a file", [](const std::string& d) { ::mkfifo((d + "/a/f.txt").c_str(), 0600); },
       kWarnFileMismatch},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto snapshot = ASSERT_VALUE(captureDestination(f.dest, bindings));
    fs::create_directories(f.dest + "/a/d");
    c.make(f.dest);
    EXPECT_EQ(snapshot.restoreAfterCopy(bindings), std::vector<std::string>{std::string(c.warning)})
        << c.what;
    EXPECT_NE(f.MtimeSec("a"), 1600000000) << c.what;
    EXPECT_NE(f.MtimeSec("a/d"), 1600000000) << c.what;
  }
  Fixture f;
  auto snapshot = ASSERT_VALUE(captureDestination(f.dest, bindings));
  fs::create_directories(f.dest + "/a");
  std::ofstream(f.dest + "/a/f.txt") << "0123456789";
  std::ofstream(f.dest + "/a/d");
  EXPECT_EQ(snapshot.restoreAfterCopy(bindings),
            std::vector<std::string>{std::string(kWarnFolderMissing)});
  fs::remove(f.dest + "/a/d");
  ASSERT_EQ(::mkfifo((f.dest + "/a/d").c_str(), 0600), 0);
  EXPECT_EQ(snapshot.restoreAfterCopy(bindings),
            std::vector<std::string>{std::string(kWarnFolderMissing)});
}

TEST(Snapshot, RefusedDestinations) {
  Fixture f;
  fs::create_directories(f.tmp.path() + "/elsewhere/x");
  fs::create_directory_symlink(f.tmp.path() + "/elsewhere", f.dest + "/planted");
  fs::create_directory_symlink(f.dest, f.tmp.path() + "/destlink");
  std::ofstream(f.dest + "/plainfile");
  struct Case {
    std::string folder;
    std::string binding;
    base::Error want;
  } cases[] = {
      {"relative/dest", "a", ErrDestinationNotAbsolute},
      {f.tmp.path() + "/destlink", "a", ErrDestinationNotDirectory},
      {f.tmp.path() + "/missing", "a", ErrDestinationNotDirectory},
      {f.dest, "planted", ErrDestinationNonDirectory},
      {f.dest, "plainfile", ErrDestinationNonDirectory},
  };
  for (const Case& c : cases) {
    auto got = captureDestination(c.folder, {Folder(c.binding)});
    ASSERT_FALSE(got.has_value()) << c.folder << " " << c.binding;
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.binding << ": " << got.error();
  }
  // A link in the middle of an offered path is a failed lookup.
  auto middle = captureDestination(f.dest, {Folder("planted\\x")});
  ASSERT_FALSE(middle.has_value());
  EXPECT_EQ(ErrnoOf(middle.error()), ELOOP) << middle.error();
}

TEST(Snapshot, DescriptionMetadata) {
  Description d{"x", 0, 0x3, kEpoch - 1, kEpoch, kTime};
  const filetransfer::Metadata meta = descriptionMetadata(d);
  EXPECT_FALSE(meta.Created.Set);  // before 1970
  ASSERT_TRUE(meta.Accessed.Set);
  EXPECT_EQ(meta.Accessed.UnixSeconds(), 0);
  ASSERT_TRUE(meta.Modified.Set);
  EXPECT_EQ(meta.Modified.UnixSeconds(), 1600000000);
  EXPECT_EQ(meta.Modified.Nanos, 123456700u);
  EXPECT_TRUE(meta.Hidden);
  EXPECT_TRUE(meta.ReadOnly);
  EXPECT_FALSE(descriptionMetadata({"x", 0, 0, 0, 0, 0}).Modified.Set);
  EXPECT_TRUE(descriptionMetadata({"x", 0, 0, 0, 0, 9223372036854775807ull}).Modified.Set);
  EXPECT_FALSE(descriptionMetadata({"x", 0, 0, 0, 0, 9223372036854775808ull}).Modified.Set);
}

}  // namespace
}  // namespace virtualfilepipe
