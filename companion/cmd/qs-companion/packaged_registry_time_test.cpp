// The registry-time command through the build's embedded registry trust,
// swapped for a set naming a fake registry on loopback.
#include "companion/cmd/qs-companion/packaged_registry_time.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "companion/internal/platform/scratch_dir.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "testkit/fake_registry.h"
#include "testkit/terminal_session.h"
#include "testkit/trust_factory.h"

namespace qscompanion {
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
    values_ = {texts_.Profile,         texts_.BuildID,        texts_.Channel,
               texts_.ManifestEnvelope, texts_.BundleEnvelope, texts_.RegistryEndpointID,
               texts_.ReleaseClaim,    texts_.ReleaseManifestSHA256, true};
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
TEST_F(PackagedRegistryTimeTest, TheProgramPrintsTheLine) {
  platform::ScratchDir scratch;
  const std::string trustFile = scratch / "trust.txt";
  std::ofstream(trustFile) << testkit::TrustFactory::EmbeddedTrustFile(texts_);
  testkit::TerminalSession::Options options;
  options.argv = {QS_COMPANION_TEST_TRUST_PROGRAM, "registry-time", "--native-manifest", kManifest};
  options.env = testkit::TerminalSession::EnvironmentWith(
      {{"QS_TEST_EMBEDDED_TRUST_FILE", trustFile}, {"XDG_CACHE_HOME", scratch / "cache"}});
  auto s = testkit::TerminalSession::Start(options);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Wait(), 0) << s->Output();
  std::smatch m;
  const std::string out = s->Output();
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("\\{\"available\":true,\"continuous_ms\":[0-9]+,"
                                          "\"event\":\"registry_time\",\"registry_time_ms\":[0-9]+,"
                                          "\"valid_for_ms\":([0-9]+)\\}\r\n")))
      << out;
  EXPECT_LE(std::stoll(m[1]), 30000);
}

}  // namespace
}  // namespace qscompanion
