#include "filebridge/cmd/virtual-file-bridge/stage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testkit/error_assert.h"
#include "testkit/file_service_peer.h"

namespace virtualfilebridge {
namespace {

namespace fs = std::filesystem;

TEST(Stage, PrivateFolderRemovedWithoutFollowingLinks) {
  testkit::FileBridgeTempDir tmp;
  const char* saved = ::getenv("TMPDIR");
  const std::string savedTmp = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto stage = CreateStage();
  if (savedTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  ASSERT_TRUE(stage.has_value()) << stage.error();
  EXPECT_TRUE(stage->starts_with(tmp.path() + "/qs-virtual-file-stage-")) << *stage;
  struct stat st{};
  ASSERT_EQ(::lstat(stage->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Outside content that links inside the stage point at.
  fs::create_directories(tmp.path() + "/outside/deep");
  std::ofstream(tmp.path() + "/outside/deep/keep.txt") << "keep";
  fs::create_directories(*stage + "/Item/sub");
  std::ofstream(*stage + "/Item/sub/f.txt") << "x";
  fs::create_directory_symlink(tmp.path() + "/outside", *stage + "/Item/link");
  fs::create_symlink(tmp.path() + "/outside/deep/keep.txt", *stage + "/Item/sub/filelink");
  ::chmod((*stage + "/Item/sub").c_str(), 0500);  // a staged read-only folder

  EXPECT_FALSE(RemoveStage(*stage));
  EXPECT_FALSE(fs::exists(*stage));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/deep/keep.txt"));
  EXPECT_FALSE(RemoveStage(*stage)) << "a stage already gone is no failure";
}

}  // namespace
}  // namespace virtualfilebridge
