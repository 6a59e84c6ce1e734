// The package root, its private directories and run directory trees, on a
// scratch root on a local disk.
#include "companion/cspcompanionrecords/portable_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/testing/scripted_random.h"
#include "companion/internal/platform/fd.h"
#include "companion/internal/platform/file_security.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspcompanionrecords {
namespace {

const std::string kRunA = "run-" + std::string(32, 'a');
const std::string kRunB = "run-0123456789abcdef0123456789abcdef";

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PortableRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path().empty());
    root = scratch.path();
    run = root + "/run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  }
  platform::ScratchDir scratch;
  std::string root, run;
};

TEST(PortableRootName, RunDirectoryNamesAreExactlyThePattern) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {kRunA, true},
      {kRunB, true},
      {"run-" + std::string(31, 'a'), false},
      {"run-" + std::string(33, 'a'), false},
      {"run-" + std::string(31, 'a') + "A", false},
      {"run-" + std::string(31, 'a') + "g", false},
      {"Run-" + std::string(32, 'a'), false},
      {"run_" + std::string(32, 'a'), false},
      {"x" + kRunA, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRunDirectoryName(c.name), c.want) << c.name;
}

TEST_F(PortableRootTest, RootMustBeARealDirectoryOtherThanTheVolumeRoot) {
  WriteFile(root + "/file", "x");
  ASSERT_EQ(::symlink(run.c_str(), (root + "/link").c_str()), 0);
  EXPECT_RESULT_ERROR(securePackageRoot("/"), ErrPackageRootRejected);
  EXPECT_RESULT_ERROR(securePackageRoot("/tmp/.."), ErrPackageRootRejected);
  EXPECT_RESULT_ERROR(securePackageRoot(""), ErrPackageRootRejected);
  EXPECT_RESULT_ERROR(securePackageRoot(root + "/file"), ErrPackageRootNotDirectory);
  EXPECT_RESULT_ERROR(securePackageRoot(root + "/link"), ErrPackageRootNotDirectory);
  EXPECT_RESULT_ERROR(securePackageRoot(root + "/missing"), ErrPackageRootNotDirectory);
  EXPECT_EQ(ASSERT_VALUE(securePackageRoot(root + "/./run/..//")), root);
}

TEST_F(PortableRootTest, PrivateDirectoryIsMadeOwnerOnly) {
  const std::string data = root + "/data";
  ASSERT_FALSE(ensurePrivateDirectory(data));
  EXPECT_EQ(Mode(data), 0700u);
  // An existing one opened up to others comes back owner-only.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_FALSE(ensurePrivateDirectory(data));
  EXPECT_EQ(Mode(data), 0700u);
}

TEST_F(PortableRootTest, PrivateDirectoryLosesAnInheritedAcl) {
  const std::string data = root + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  // A default ACL (version 2; user_obj rwx, group_obj and other nothing),
  // which the mode alone does not show.
  const std::uint8_t acl[] = {2,    0, 0, 0,                          //
                              1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,  //
                              4,    0, 0, 0, 0xff, 0xff, 0xff, 0xff,  //
                              0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  if (::setxattr(data.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) != 0)
    GTEST_SKIP() << "this file system keeps no POSIX ACLs";
  ASSERT_FALSE(ensurePrivateDirectory(data));
  platform::Fd dir(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(ASSERT_VALUE(
                platform::CheckOwnerOnly(dir.get(), platform::ObjectKind::kDirectory, ::geteuid())),
            platform::OwnerVerdict::kOwnerOnly);
}

TEST_F(PortableRootTest, PrivateDirectoryRefusesAFileALinkAndAnotherUsersDirectory) {
  WriteFile(root + "/data", "x");
  EXPECT_ERROR(ensurePrivateDirectory(root + "/data"), ErrPrivateDirectoryRejected);
  const std::string elsewhere = root + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/linked").c_str()), 0);
  EXPECT_ERROR(ensurePrivateDirectory(root + "/linked"), ErrPrivateDirectoryRejected);
  EXPECT_EQ(Mode(elsewhere), 0755u);  // the link's target is left alone
  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const std::string foreign = root + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_ERROR(ensurePrivateDirectory(foreign), ErrPrivateDirectoryRejected);
  EXPECT_EQ(Mode(foreign), 0755u);
}

TEST_F(PortableRootTest, StaleRunDirectoriesGoAndOtherNamesStay) {
  ASSERT_EQ(::mkdir((run + "/" + kRunA).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((run + "/" + kRunA + "/deeper").c_str(), 0700), 0);
  WriteFile(run + "/" + kRunA + "/deeper/f", "x");
  ASSERT_EQ(::mkdir((run + "/keep").c_str(), 0700), 0);
  WriteFile(run + "/run-notes", "x");
  ASSERT_FALSE(cleanupStaleRuns(run));
  EXPECT_FALSE(Exists(run + "/" + kRunA));
  EXPECT_TRUE(Exists(run + "/keep"));
  EXPECT_TRUE(Exists(run + "/run-notes"));
}

TEST_F(PortableRootTest, AFileOrLinkWithARunDirectoryNameIsARemnant) {
  WriteFile(run + "/" + kRunA, "x");
  EXPECT_ERROR(cleanupStaleRuns(run), ErrRunRemnant);
  EXPECT_TRUE(Exists(run + "/" + kRunA));
  ASSERT_EQ(::unlink((run + "/" + kRunA).c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (run + "/" + kRunA).c_str()), 0);
  EXPECT_ERROR(cleanupStaleRuns(run), ErrRunRemnant);
}

TEST_F(PortableRootTest, ALinkPlantedInsideAStaleRunLeavesItsTargetAlone) {
  const std::string outside = root + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  WriteFile(outside + "/precious", "keep me");
  const std::string stale = run + "/" + kRunA;
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (stale + "/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/precious").c_str(), (stale + "/file-link").c_str()), 0);
  ASSERT_FALSE(cleanupStaleRuns(run));
  EXPECT_FALSE(Exists(stale));
  EXPECT_EQ(ReadFile(outside + "/precious"), "keep me");
}

TEST_F(PortableRootTest, CreateRunRootDrawsSixteenBytesAsLowerHex) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x11 * i);
  base::ScriptedRandom random(bytes);
  const std::string made = ASSERT_VALUE(createRunRoot(run, random));
  EXPECT_EQ(made, run + "/run-00112233445566778899aabbccddeeff");
  EXPECT_EQ(Mode(made), 0700u);
}

TEST_F(PortableRootTest, CreateRunRootGivesUpAfterEightCollisions) {
  std::uint8_t zero[16] = {};
  ASSERT_EQ(::mkdir((run + "/run-" + std::string(32, '0')).c_str(), 0700), 0);
  base::ScriptedRandom random;
  for (int i = 0; i < kRunDirectoryAttempts; ++i) random.Push(zero);
  EXPECT_RESULT_ERROR(createRunRoot(run, random), ErrRunDirectoryCollision);
  // The ninth draw is never taken: one more collision-free name still works.
  for (int i = 0; i < 7; ++i) random.Push(zero);
  std::uint8_t one[16] = {1};
  random.Push(one);
  ASSERT_VALUE(createRunRoot(run, random));
}

TEST_F(PortableRootTest, RemoveRunRootStaysInsideItsParent) {
  const std::string target = run + "/" + kRunA;
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((target + "/" + kRunB).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/" + kRunB).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((run + "/other").c_str(), 0700), 0);
  const std::string escapes[] = {
      root + "/" + kRunB,         // outside the run parent
      target + "/" + kRunB,       // one level deeper
      run + "/other",             // another name form
      run + "/" + kRunA + "/..",  // cleans to the run parent itself
      run + "/../" + kRunB,       // climbs out lexically
  };
  for (const auto& e : escapes) EXPECT_ERROR(removeRunRoot(run, e), ErrRunCleanupEscaped) << e;
  EXPECT_TRUE(Exists(target + "/" + kRunB));
  EXPECT_TRUE(Exists(root + "/" + kRunB));
  EXPECT_TRUE(Exists(run + "/other"));
  EXPECT_ERROR(removeRunRoot("", target), ErrRunCleanupRejected);
  EXPECT_ERROR(removeRunRoot(run, ""), ErrRunCleanupRejected);
  ASSERT_FALSE(removeRunRoot(run, target));
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(removeRunRoot(run, target));  // already gone
  WriteFile(target, "x");
  EXPECT_ERROR(removeRunRoot(run, target), ErrRunCleanupTarget);
}

}  // namespace
}  // namespace cspcompanionrecords
