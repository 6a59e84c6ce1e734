// The "registry-time" command against the fake registry, with the test
// runtime package as the verified manifest.
#include "companion/cmd/qs-companion/commandbase/registry_time.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "companion/cmd/qs-companion/commandbase/flags.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspregistryv2/client_testing.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace commandbase {
namespace {

using cspregistryv2::At;
using cspregistryv2::kDay;
using cspregistryv2::kT0;
namespace cci = cspconnectioninfo;

const std::string kManifest = std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";

class RegistryTimeTest : public cspregistryv2::ClientTest, public PackagedRegistryTimeSource {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto parts = trust.ManufacturerBootstrap("qs-companion", kT0);
    parts.Profile.Channel = "test";
    parts.Bundle = registry.Bundle();
    parts.Manifest.RegistryEndpoints = {registry.Endpoint()};
    auto root = trust.ArtifactRoot("root-a", "registry.test", kT0 - kDay, kT0 + 40 * kDay);
    parts.Update = trust.BundleUpdate(root, parts.Bundle, kT0);
    auto s = trust.SignBootstrap(parts);
    auto verified =
        cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, kT0);
    ASSERT_TRUE(verified) << verified.error();
    bootstrap = *verified;
  }

  base::Result<std::shared_ptr<cspregistryv2::PublicTimeClient>> PackagedRegistryTimeClient(
      base::WallTime now) override {
    ++clients;
    return cspregistryv2::newPublicTimeClient(bootstrap, now, mono);
  }

  base::Error Run(std::vector<std::string> args, std::ostringstream& out) {
    RegistryTimeEnvironment env;
    env.source = this;
    env.clock = &wall;
    return runRegistryTimeQuery(args, out, env);
  }

  cci::VerifiedRegistryBootstrapTrust bootstrap;
  int clients = 0;
  platform::ScratchDir scratch;
};

TEST_F(RegistryTimeTest, PrintsOneProjectionLine) {
  std::ostringstream out;
  ASSERT_FALSE(Run({"--native-manifest", kManifest}, out));
  std::smatch m;
  const std::string line = out.str();
  ASSERT_TRUE(
      std::regex_match(line, m,
                       std::regex("\\{\"available\":true,\"continuous_ms\":([0-9]+),"
                                  "\"event\":\"registry_time\",\"registry_time_ms\":([0-9]+),"
                                  "\"valid_for_ms\":([0-9]+)\\}\n")))
      << line;
  EXPECT_EQ(std::stoll(m[1]), 5000);  // the sample's continuous reading
  EXPECT_GE(std::stoll(m[2]), static_cast<long long>(kT0));
  EXPECT_GT(std::stoll(m[3]), 0);
  EXPECT_LE(std::stoll(m[3]), 30000);
}

TEST_F(RegistryTimeTest, LeavesTheProjectionInANewOwnerFileOnly) {
  const std::string file = scratch / "owner-time.json";
  std::ostringstream out;
  ASSERT_FALSE(Run({"-native-manifest=" + kManifest, "--owner-time-file", file}, out));
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str() + "\n", out.str());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::ostringstream again;
  base::Error err = Run({"--native-manifest", kManifest, "--owner-time-file", file}, again);
  EXPECT_TRUE(testkit::IsError(err, ErrRegistryTimeProjectionFile));
  EXPECT_EQ(again.str(), "");
}

TEST_F(RegistryTimeTest, RefusesBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> args;
    const base::Error* err;
  };
  const Case cases[] = {
      {{}, &ErrRegistryTimeManifestRequired},
      {{"--owner-time-file", "x"}, &ErrRegistryTimeManifestRequired},
      {{"--native-manifest", kManifest, "extra"}, &ErrRegistryTimeManifestRequired},
      {{"--native-manifest", scratch / "missing.json"}, &nativepackage::ErrManifest},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_TRUE(testkit::IsError(Run(c.args, out), *c.err));
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out;
  EXPECT_TRUE(base::Is(Run({"--unknown", "v"}, out), ErrFlagParse));
  // Another build's digest refuses the package.
  RegistryTimeEnvironment env;
  env.source = this;
  const std::string otherDigest(64, 'e');
  env.manifestDigest = otherDigest;
  EXPECT_TRUE(testkit::IsError(
      runRegistryTimeQuery(std::vector<std::string>{"--native-manifest", kManifest}, out, env),
      nativepackage::ErrManifestIdentity));
  EXPECT_EQ(clients, 0);
  EXPECT_TRUE(registry.Connections().empty());
}

TEST_F(RegistryTimeTest, ARegistryThatDoesNotAnswerWithinThreeSecondsFailsTheRefresh) {
  registry.SetFault(Fault(testkit::RegistryFault::kStall));
  std::ostringstream out;
  base::Error err = Run({"--native-manifest", kManifest}, out);
  // The refresh's own failure, unchanged: its 3 s ended the exchange.
  const auto* timeErr = base::As<cspregistryv2::TimeReferenceError>(err);
  ASSERT_NE(timeErr, nullptr) << err;
  EXPECT_EQ(timeErr->Kind(), cspregistryv2::kTimeKindCancelled);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(clients, 1);
}

}  // namespace
}  // namespace commandbase
