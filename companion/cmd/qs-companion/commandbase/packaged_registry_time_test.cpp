// The registry-time command through the build's embedded registry trust,
// swapped for a set naming a fake registry on loopback.
#include "companion/cmd/qs-companion/commandbase/packaged_registry_time.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_registry.h"
#include "testkit/terminal_session.h"
#include "testkit/trust_factory.h"

namespace commandbase {
namespace {

const std::string kManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";

class PackagedRegistryTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.Start());
    // Issued at the wall clock's second, so that the set verifies now.
    const auto nowMS = *base::SystemWallClock().Now().UnixMillis();
    texts_ = factory_.FakeRegistryEmbeddedTrust(registry_.Endpoint(), registry_.Bundle(),
                                                std::uint64_t(nowMS) / 1000 * 1000);
    values_ = {texts_.Profile,
               texts_.BuildID,
               texts_.Channel,
               texts_.ManifestEnvelope,
               texts_.BundleEnvelope,
               texts_.RegistryEndpointID,
               texts_.ReleaseClaim,
               texts_.ReleaseManifestSHA256,
               true};
    scope_.emplace(values_);
  }

  base::Error Run(std::vector<std::string> args, std::ostringstream& out) {
    EmbeddedRegistryTimeSource source;
    RegistryTimeEnvironment env;
    env.source = &source;
    return runRegistryTimeQuery(args, out, env);
  }

  testkit::FakeRegistry registry_;
  testkit::TrustFactory factory_;
  testkit::TrustFactory::EmbeddedTrustTexts texts_;
  cspproducttrust::EmbeddedProductValues values_;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> scope_;
};

TEST_F(PackagedRegistryTimeTest, AsksThePackagedRegistryForItsTime) {
  std::ostringstream out;
  ASSERT_FALSE(Run({"--native-manifest", kManifest}, out));
  std::smatch m;
  const std::string line = out.str();
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("\\{\"available\":true,\"continuous_ms\":[0-9]+,"
                                          "\"event\":\"registry_time\",\"registry_time_ms\":[0-9]+,"
                                          "\"valid_for_ms\":([0-9]+)\\}\n")))
      << line;
  EXPECT_LE(std::stoll(m[1]), 30000);
  ASSERT_TRUE(registry_.WaitForConnections(1));
  EXPECT_EQ(registry_.Connections()[0].operation, "time_reference");
}

// The built program, its embedded values read from the same set's trust file.
class PackagedRegistryTimeProgramTest : public PackagedRegistryTimeTest {
 protected:
  // "registry-time" with `args`.
  std::unique_ptr<testkit::TerminalSession> Start(std::vector<std::string> args = {
                                                      "--native-manifest", kManifest}) {
    const std::string trustFile = scratch_ / "trust.txt";
    std::ofstream(trustFile) << testkit::TrustFactory::EmbeddedTrustFile(texts_);
    testkit::TerminalSession::Options options;
    options.argv = {QS_COMPANION_TEST_TRUST_PROGRAM, "registry-time"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testkit::TerminalSession::EnvironmentWith(
        {{"QS_TEST_EMBEDDED_TRUST_FILE", trustFile}, {"XDG_CACHE_HOME", scratch_ / "cache"}});
    return testkit::TerminalSession::Start(options);
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  platform::ScratchDir scratch_;
};

const std::regex kLine(
    "\\{\"available\":true,\"continuous_ms\":[0-9]+,\"event\":\"registry_time\","
    "\"registry_time_ms\":[0-9]+,\"valid_for_ms\":([0-9]+)\\}");

TEST_F(PackagedRegistryTimeProgramTest, PrintsTheLine) {
  auto s = Start();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Wait(), 0) << s->Output();
  std::smatch m;
  const std::string out = s->Output();
  ASSERT_TRUE(out.ends_with("\r\n")) << out;
  const std::string line = out.substr(0, out.size() - 2);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << out;
  EXPECT_LE(std::stoll(m[1]), 30000);
}

TEST_F(PackagedRegistryTimeProgramTest, LeavesTheLineInANewOwnerOnlyFile) {
  const std::string file = scratch_ / "owner-time.json";
  auto s = Start({"--native-manifest", kManifest, "--owner-time-file", file});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Wait(), 0) << s->Output();
  const std::string stored = Read(file);
  EXPECT_TRUE(std::regex_match(stored, kLine)) << stored;
  EXPECT_EQ(s->Output(), stored + "\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PackagedRegistryTimeProgramTest, RefusesAnExistingOwnerFileAndPrintsNothing) {
  const std::string file = scratch_ / "owner-time.json";
  std::ofstream(file) << "kept";
  auto s = Start({"--native-manifest", kManifest, "--owner-time-file", file});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(s->Output(), "qs-companion: private Registry time projection could not be created\r\n");
  EXPECT_EQ(Read(file), "kept");
}

TEST_F(PackagedRegistryTimeProgramTest, RefusesWithoutTheManifestBeforeAnyConnection) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--owner-time-file", "x"}, {"--native-manifest", kManifest, "extra"}};
  for (const auto& args : cases) {
    auto s = Start(args);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Wait(), 1) << args.size();
    EXPECT_EQ(s->Output(),
              "qs-companion: Registry time query requires the native package manifest\r\n")
        << args.size();
  }
  EXPECT_TRUE(registry_.Connections().empty());
}

// The program's own 3 s refresh limit ends the wait on a registry that never
// answers.
TEST_F(PackagedRegistryTimeProgramTest, ARegistryThatNeverAnswersFailsTheRefresh) {
  registry_.SetFault({testkit::RegistryFault::kStall});
  auto s = Start();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Wait(), 1);
  EXPECT_EQ(s->Output(),
            "qs-companion: Connection preparation cancelled before fresh Registry time was "
            "acquired.\r\n");
  ASSERT_TRUE(registry_.WaitForConnections(1));
}

}  // namespace
}  // namespace commandbase
