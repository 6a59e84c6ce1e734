#include "companion/cspupdatepolicy/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "companion/cspupdatepolicy/policy_testing.h"
#include "companion/internal/platform/files.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace cspupdatepolicy {
namespace {

using namespace policy_testing;

constexpr const char* kChildEnv = "QS_UPDATE_POLICY_STORE_KILL";

struct Fixture {
  explicit Fixture(const std::string& dir) : signer(dir, Seed()), keys{PublicKey()} {}

  Verified Policy(std::uint64_t revision, std::string_view url = "https://download.example/c") {
    const std::string envelope = signer.Envelope(BodyText(revision, CompanionProduct(url)));
    return ASSERT_VALUE(VerifyWithKeys(base::AsBytes(envelope), keys));
  }

  OpenSSLSigner signer;
  std::vector<base::Bytes> keys;
};

ino_t inodeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(UpdatePolicyStore, MovesOnlyForward) {
  platform::ScratchDir scratch;
  Fixture f(scratch.path());
  const Store store(scratch / "update-policy-v1.json");
  EXPECT_RESULT_ERROR(store.LoadWithKeys(f.keys), ErrStateUnknown);

  const Verified two = f.Policy(2);
  ASSERT_FALSE(store.ReplaceWithKeys(f.keys, two));
  EXPECT_EQ(ASSERT_VALUE(store.LoadWithKeys(f.keys)).EnvelopeBytes, two.EnvelopeBytes);
  struct stat st{};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Identical bytes succeed without writing: the file is the same inode.
  const ino_t before = inodeOf(store.Path());
  EXPECT_FALSE(store.ReplaceWithKeys(f.keys, two));
  EXPECT_EQ(inodeOf(store.Path()), before);

  EXPECT_ERROR(store.ReplaceWithKeys(f.keys, f.Policy(1)), ErrRollback);
  EXPECT_ERROR(store.ReplaceWithKeys(f.keys, f.Policy(2, "https://download.example/other")),
               ErrSubstitution);
  EXPECT_EQ(readAll(store.Path()), base::AsString(two.EnvelopeBytes));
  EXPECT_EQ(inodeOf(store.Path()), before);

  const Verified three = f.Policy(3);
  ASSERT_FALSE(store.ReplaceWithKeys(f.keys, three));
  EXPECT_EQ(readAll(store.Path()), base::AsString(three.EnvelopeBytes));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}),
            4);  // the policy and the signer's three files: no temporary left
}

TEST(UpdatePolicyStore, CandidateRefusals) {
  platform::ScratchDir scratch;
  Fixture f(scratch.path());
  const Verified one = f.Policy(1);
  EXPECT_ERROR(Store("").ReplaceWithKeys(f.keys, one), ErrCandidateUnavailable);
  Verified empty = one;
  empty.EnvelopeBytes.clear();
  EXPECT_ERROR(Store(scratch / "p").ReplaceWithKeys(f.keys, empty), ErrCandidateUnavailable);
  Verified zero = one;
  zero.body.revision = 0;
  EXPECT_ERROR(Store(scratch / "p").ReplaceWithKeys(f.keys, zero), ErrCandidateUnavailable);
  EXPECT_ERROR(
      Store(scratch / "p").ReplaceWithKeys(std::vector<base::Bytes>{OtherPublicKey()}, one),
      ErrManufacturerSignature);
  EXPECT_ERROR(Store(scratch / "absent/p").ReplaceWithKeys(f.keys, one), ErrDirectoryUnavailable);
  writeAll(scratch / "file", "x");
  EXPECT_ERROR(Store(scratch / "file/p").ReplaceWithKeys(f.keys, one), ErrDirectoryUnavailable);
}

// A stored file that no longer verifies counts as absent: after a key
// rotation (or damage) an older revision replaces it.
TEST(UpdatePolicyStore, UnverifiableStoredPolicyCountsAsAbsent) {
  platform::ScratchDir scratch;
  Fixture f(scratch.path());
  const Store store(scratch / "update-policy-v1.json");
  ASSERT_FALSE(store.ReplaceWithKeys(f.keys, f.Policy(5)));

  testkit::TrustFactory factory;
  std::filesystem::create_directory(scratch / "rotated");
  OpenSSLSigner signer(scratch / "rotated", testkit::TrustFactory::SeedFor("rotated release"));
  const base::ByteView pub = factory.PublicKey("rotated release");
  const std::vector<base::Bytes> newKeys{base::Bytes(pub.begin(), pub.end())};
  const Verified older = ASSERT_VALUE(
      VerifyWithKeys(base::AsBytes(signer.Envelope(BodyText(2, CompanionProduct()))), newKeys));
  EXPECT_RESULT_ERROR(store.LoadWithKeys(newKeys), ErrStateUnknown);
  ASSERT_FALSE(store.ReplaceWithKeys(newKeys, older));
  EXPECT_EQ(ASSERT_VALUE(store.LoadWithKeys(newKeys)).body.revision, 2u);

  // Damaged, then not a regular file: absent both times.
  writeAll(store.Path(), "{}");
  EXPECT_RESULT_ERROR(store.LoadWithKeys(newKeys), ErrStateUnknown);
  ASSERT_FALSE(store.ReplaceWithKeys(f.keys, f.Policy(1)));
  std::filesystem::remove(store.Path());
  std::filesystem::create_symlink(scratch / "elsewhere", store.Path());
  EXPECT_RESULT_ERROR(store.LoadWithKeys(f.keys), ErrStateUnknown);
}

// A crash between create and rename leaves "<file>.tmp-<pid>"; a later run
// under the same process id must still replace the policy.
TEST(UpdatePolicyStore, StaleTemporaryOfThisProcessIdDoesNotBlock) {
  platform::ScratchDir scratch;
  Fixture f(scratch.path());
  const Store store(scratch / "update-policy-v1.json");
  const std::string stale = scratch / TemporaryName("update-policy-v1.json", ::getpid());
  writeAll(stale, "torn");
  const Verified one = f.Policy(1);
  EXPECT_FALSE(store.ReplaceWithKeys(f.keys, one));
  EXPECT_EQ(readAll(store.Path()), base::AsString(one.EnvelopeBytes));
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// The child's half: given "<before|after>:<directory>", replaces revision 1
// by revision 2 and is killed at the rename, before it or right after it.
TEST(UpdatePolicyStoreKill, Child) {
  const char* arg = std::getenv(kChildEnv);
  if (arg == nullptr) GTEST_SKIP() << "run by UpdatePolicyStore.CrashLeavesOldOrNew";
#ifdef QS_CAN_KILL_AT_RENAME
  const std::string text = arg;
  const bool after = text.starts_with("after:");
  const std::string dir = text.substr(text.find(':') + 1);
  Fixture f(dir);
  const Store store(dir + "/update-policy-v1.json");
  const Verified two = f.Policy(2);
  ASSERT_TRUE(
      testkit::KillAtRename(after ? testkit::RenameKill::kAfter : testkit::RenameKill::kBefore));
  const base::Error err = store.ReplaceWithKeys(f.keys, two);
  ADD_FAILURE() << "the replacement did not reach the rename: " << err;
#endif
}

TEST(UpdatePolicyStore, CrashLeavesOldOrNew) {
#ifndef QS_CAN_KILL_AT_RENAME
  GTEST_SKIP() << "the rename trap is built for x86-64 only";
#endif
  for (const std::string point : {"before", "after"}) {
    SCOPED_TRACE(point);
    platform::ScratchDir scratch;
    Fixture f(scratch.path());
    const Store store(scratch / "update-policy-v1.json");
    const Verified one = f.Policy(1);
    ASSERT_FALSE(store.ReplaceWithKeys(f.keys, one));
    ASSERT_TRUE(testkit::RunTestKilledInChild("UpdatePolicyStoreKill.Child", kChildEnv,
                                              point + ":" + scratch.path()));
    const Verified loaded = ASSERT_VALUE(store.LoadWithKeys(f.keys));
    EXPECT_EQ(loaded.body.revision, point == "before" ? 1u : 2u);
    // Killed after the create (its temporary file is left) or after the
    // rename (none is).
    std::size_t temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) {
      if (e.path().filename().string().starts_with("update-policy-v1.json.tmp-")) ++temporaries;
    }
    EXPECT_EQ(temporaries, point == "before" ? 1u : 0u);
    // Whatever the crash left, the next replacement goes through.
    const Verified three = f.Policy(3);
    EXPECT_FALSE(store.ReplaceWithKeys(f.keys, three));
    EXPECT_EQ(ASSERT_VALUE(store.LoadWithKeys(f.keys)).body.revision, 3u);
  }
}

}  // namespace
}  // namespace cspupdatepolicy
