// The portable package's first start killed before each of its file calls
// in turn: the next start opens the package every time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_testing.h"
#include "companion/cspvault/unfinished_create.h"
#include "testkit/error_assert.h"
#include "testkit/killed_child.h"

namespace csplocalpackage {
namespace {

namespace fs = std::filesystem;

using testing_util::kPassphrase;
using testing_util::LocalPackageTest;
using testing_util::Make;
using testing_util::RunDirectories;

#if defined(QS_CAN_KILL_AT_FILE_CALL)
constexpr const char* kFirstStartKillEnv = "QS_LOCAL_PACKAGE_FIRST_START_KILL";

// A first start as the programs make it: creation allowed, and the first
// start's settings while the package holds no finished vault.
LocalPackageConfig FirstStart(const cspfeature::Gate* gate, const std::string& root) {
  LocalPackageConfig config = Make(gate, root, std::string(kPassphrase), true);
  const std::string vault = root + "/data/vault";
  if (!fs::exists(vault) || cspvault::CreateUnfinished(vault)) {
    cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
    initial.KeepWaiting = true;
    config.InitialSettings = initial;
  }
  return config;
}

// Every staging file below `dir`.
std::vector<std::string> StagingFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".qs-stage-")) out.push_back(e.path().string());
  return out;
}

// Every file below `dir`, by its path relative to `dir` with the record and
// manifest names (which carry the package's keys) reduced to their directory.
std::multiset<std::string> Shape(const std::string& dir) {
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string parent = e.path().parent_path().filename().string();
    if (parent == "records" || parent == "manifests")
      out.insert(parent + "/*");
    else
      out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The child's half: "<root>:<n>"; a first start that dies before the n-th
// file call, or exits with 0 once the package opened and closed before it.
TEST(LocalPackageFirstStartKill, Child) {
  const char* spec = std::getenv(kFirstStartKillEnv);
  if (spec == nullptr)
    GTEST_SKIP() << "run by LocalPackageTest.AFirstStartKilledAnywhereStartsAgain";
  const std::string s(spec);
  const std::size_t colon = s.rfind(':');
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  auto config = FirstStart(&gate, s.substr(0, colon));
  ASSERT_TRUE(testkit::KillAtFileCall(std::stol(s.substr(colon + 1))));
  auto pkg = OpenLocalPackage(std::move(config));
  if (!pkg) std::_Exit(3);
  std::_Exit((*pkg)->Close() ? 4 : 0);
}

// The first start killed before each of its file calls in turn (the
// directories, the vault's header, its key derivation, the header check, the
// first manifest, the head, the settings, the run directory, ...): the next
// start opens the package every time, and of a vault the killed start did not
// finish nothing is left: a new one with the first start's settings stands
// in its place, shaped as an undisturbed first start's.
TEST_F(LocalPackageTest, AFirstStartKilledAnywhereStartsAgain) {
  std::multiset<std::string> clean;
  {
    const std::string reference = root + "/reference";
    ASSERT_EQ(::mkdir(reference.c_str(), 0700), 0);
    auto pkg = ASSERT_VALUE(OpenLocalPackage(FirstStart(&gate, reference)));
    ASSERT_FALSE(pkg->Close());
    clean = Shape(reference + "/data/vault");
  }
  long kills = 0, unfinished = 0;
  bool completed = false;
  for (long n = 1; n < 2000 && !completed; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before file call " << n);
    const std::string package = root + "/p" + std::to_string(n);
    ASSERT_EQ(::mkdir(package.c_str(), 0700), 0);
    auto end = testkit::RunTestInChild("LocalPackageFirstStartKill.Child", kFirstStartKillEnv,
                                       package + ":" + std::to_string(n));
    ASSERT_TRUE(end.has_value());
    if (!end->killed) {
      ASSERT_EQ(end->exitCode, 0) << end->status;
      completed = true;
    } else {
      ++kills;
    }
    const std::string vault = package + "/data/vault";
    const bool headPlaced = fs::exists(vault + "/heads/vault-head.cbor");
    std::string killedHeader;
    if (std::ifstream in(vault + "/vault-header.cbor", std::ios::binary); in)
      killedHeader.assign(std::istreambuf_iterator<char>(in), {});

    auto pkg = ASSERT_VALUE(OpenLocalPackage(FirstStart(&gate, package)));
    EXPECT_EQ(RunDirectories(package), std::vector<std::string>{pkg->RunRoot()});
    if (!headPlaced) {
      ++unfinished;
      EXPECT_EQ(pkg->Settings().Revision, 1u);
      EXPECT_TRUE(pkg->Settings().KeepWaiting);
    }
    ASSERT_FALSE(pkg->Close());
    EXPECT_EQ(StagingFiles(vault), std::vector<std::string>{});
    if (!headPlaced) {
      EXPECT_EQ(Shape(vault), clean);
      std::ifstream in(vault + "/vault-header.cbor", std::ios::binary);
      EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), killedHeader)
          << "the killed start's package was kept";
    }
    if (!headPlaced) {
      // The new vault opens again as any package does.
      auto again = ASSERT_VALUE(OpenLocalPackage(Make(&gate, package, std::string(kPassphrase))));
      ASSERT_FALSE(again->Close());
    }
    fs::remove_all(package);
  }
  EXPECT_TRUE(completed);
  // The vault alone publishes four files, each in several calls.
  EXPECT_GE(unfinished, 16);
  EXPECT_GT(kills, unfinished);
}
#endif

}  // namespace
}  // namespace csplocalpackage
