#include "companion/portableroot/portableroot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace portableroot {
namespace {

TEST(ForExecutableTest, FindsThePackageRoot) {
  struct Case {
    std::string executable;
    std::string goos;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/telvora/qs-companion", "linux", "/opt/telvora"},
      {"/opt/telvora/qs-companion", "windows", "/opt/telvora"},
      // Only darwin knows bundles.
      {"/Apps/X.app/Contents/MacOS/qs-companion", "linux", "/Apps/X.app/Contents/MacOS"},
      {"/Apps/X.app/Contents/MacOS/qs-companion", "windows", "/Apps/X.app/Contents/MacOS"},
      {"/opt/telvora/qs-companion", "darwin", "/opt/telvora"},
      {"/Apps/MacOS/qs-companion", "darwin", "/Apps/MacOS"},  // no "Contents" above
      {"/Apps/X.app/Contents/MacOS/qs-companion", "darwin", "/Apps"},
      {"/Apps/Telvora.app/Contents/Helpers/TelvoraCompanionHost.app/Contents/MacOS/"
       "QuorvelStackCompanionProduct",
       "darwin", "/Apps"},
      // The nested layout needs every name; otherwise the inner bundle's folder.
      {"/Apps/Telvora.app/Contents/Helpers/TelvoraCompanionHost.app/Contents/MacOS/other", "darwin",
       "/Apps/Telvora.app/Contents/Helpers"},
      {"/Apps/Telvora/Contents/Helpers/TelvoraCompanionHost.app/Contents/MacOS/"
       "QuorvelStackCompanionProduct",
       "darwin", "/Apps/Telvora/Contents/Helpers"},
      {"/Apps/Telvora.app/Contents/Plugins/TelvoraCompanionHost.app/Contents/MacOS/"
       "QuorvelStackCompanionProduct",
       "darwin", "/Apps/Telvora.app/Contents/Plugins"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForExecutable(c.executable, c.goos), c.want) << c.executable << " " << c.goos;
  }
}

TEST(CurrentTest, IsTheResolvedDirectoryOfThisProgram) {
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  const std::string path = self;
  auto root = Current();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, path.substr(0, path.rfind('/')));
}

}  // namespace
}  // namespace portableroot
