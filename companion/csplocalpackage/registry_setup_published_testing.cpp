// The published scene of the registry setup run tests: the selected
// Registry's security node is a working fake relay, so a started run opens
// its relay and publishes its route there.
#include "companion/csplocalpackage/registry_setup_run_testing.h"

#include <optional>

#include "base/bytes.h"
#include "base/encoding.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

RegistrySetupPublishedTest::RegistrySetupPublishedTest() = default;

RegistrySetupPublishedTest::~RegistrySetupPublishedTest() = default;

void RegistrySetupPublishedTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(RegistrySetupRunTest::SetUp());
  testkit::FakeRelayOptions o;
  o.verifyTicket = true;
  o.ticketAudience = registry.Audience();
  o.ticketKeyID = trust.RegistryKeyID(testkit::FakeRegistry::kPreferredKeyName, o.ticketAudience);
  o.ticketPublicKey = base::ToBytes(trust.PublicKey(testkit::FakeRegistry::kPreferredKeyName));
  o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  o.boundSigningKey =
      base::ToBytes(trust.Key(testkit::FakeRegistry::kPreferredKeyName).privateKey.view());
  relay = ASSERT_VALUE(testkit::FakeRelay::Start(o));
  testkit::FakeRegistry::SecurityNode node{
      cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", relay->Port(),
                                            std::nullopt),
      base::ToBytes(selected.ManifestSHA256())};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = selected.MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);
}

void RegistrySetupPublishedTest::TearDown() {
  RegistrySetupRunTest::TearDown();
  relay.reset();
}

}  // namespace csplocalpackage::testing_util
