#include "companion/cmd/qs-companion/identity_printout.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "companion/cmd/qs-companion/commandbase/build_identity.h"
#include "testkit/trust_factory.h"

namespace qscompanion {
namespace {

TEST(IdentityPrintoutTest, PrintsTheIdentityThenTheBuild) {
  testkit::TrustFactory trust;
  const cspidentity::Binding identity = trust.Identity("companion", "companion", "test.realm",
                                                       123456789, "Workstation", 1, 1767225600000);
  std::ostringstream out;
  printIdentity(out, identity);
  const std::string text = out.str();
  const commandbase::BuildIdentity& b = commandbase::buildIdentity();
  const std::string build = "Build: 0.1.0-development\nSource SHA: " + std::string(b.sourceCommit) +
                            "\nArtifact set: " + std::string(b.artifactSet) +
                            "\nChannel: debug\nOrigin status: development_unverified\n";
  ASSERT_TRUE(text.ends_with(build)) << text;
  const std::string head = text.substr(0, text.size() - build.size());
  EXPECT_TRUE(
      std::regex_match(head, std::regex("Companion ID: 123 456 789\nName: Workstation\n"
                                        "Realm: test\\.realm\nFingerprint: [A-Z2-7]{52}\n")))
      << head;
  EXPECT_NE(head.find(identity.FingerprintText()), std::string::npos);
}

}  // namespace
}  // namespace qscompanion
