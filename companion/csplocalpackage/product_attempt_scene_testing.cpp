// The product attempt scene's start: the relay, the registry naming it, the
// embedded set and the package with its companion identity
// (product_attempt_testing.h).
#include "companion/csplocalpackage/product_attempt_testing.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/error.h"
#include "cmake/test_source_root.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "testkit/fake_registry.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {

base::Error ProductAttemptScene::Start(bool webSocket, bool closeNormally) {
  namespace carrier = cspcarrier::testing;
  constexpr std::string_view kRegistryKey = testkit::FakeRegistry::kPreferredKeyName;
  if (base::Error err = registry.Start()) return err;
  testkit::FakeRelayOptions o;
  o.pairRoutes = true;
  o.closeNormally = closeNormally;
  o.postJoinToo = true;
  o.verifyTicket = true;
  o.ticketAudience = registry.Audience();
  o.ticketKeyID = trust.RegistryKeyID(kRegistryKey, o.ticketAudience);
  o.ticketPublicKey = base::ToBytes(trust.PublicKey(kRegistryKey));
  // Product mode: a "qs-relay" release of the embedded set's root, bound
  // to each registration and signed with the registry's key.
  o.boundReleaseText = base::EncodeBase64url(trust.SignRelease(
      "root-a", trust.ReleaseBody("root-a", "qs-relay", testkit::TrustFactory::kTestRelayMinimum,
                                  {{"qs-companion", 1}})));
  o.boundSigningKey = base::ToBytes(trust.Key(kRegistryKey).privateKey.view());
  if (webSocket) {
    o.carrier = testkit::FakeRelayCarrier::kWebSocket;
    o.certificatePEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf.pem"))));
    o.keyPEM =
        std::string(base::AsString(carrier::ReadFileBytes(carrier::DataPath("leaf-key.pem"))));
  }
  auto started = testkit::FakeRelay::Start(o);
  if (!started) return started.error();
  relay = std::move(*started);

  const std::uint64_t nowMS = NowMS();
  // Issued a minute ago, so that the set's roots hold now.
  const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
  // The scope refers to the set's texts, which the scene keeps.
  embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued);
  const auto& set = embedded;
  embeddedScope.emplace(cspproducttrust::EmbeddedProductValues{
      set.Profile, set.BuildID, set.Channel, set.ManifestEnvelope, set.BundleEnvelope,
      set.RegistryEndpointID, set.ReleaseClaim, set.ReleaseManifestSHA256, true});
  controller = trust.Identity("controller-a", cspidentity::kKindAgent, "test.realm", 987654321,
                              "Service laptop", 1, nowMS - 86400000);
  // The registry's node statements name the relay, bound to the set's
  // routing manifest (the bootstrap trust does not depend on the companion).
  const auto anyCompanion =
      trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1, issued);
  auto bootstrap = cspcompanionrecords::loadEmbeddedProducerTrust(
      base::WallTime::FromUnixMillis(std::int64_t(nowMS)), anyCompanion);
  if (!bootstrap) return bootstrap.error();
  const auto manifest = bootstrap->ManifestSHA256();
  testkit::FakeRegistry::SecurityNode node{
      webSocket ? carrier::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                            cspconnectioninfo::kCarrierWSS, relay->Port(),
                                            carrier::PrivateProfile("relay.test"))
                : carrier::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "", relay->Port(),
                                            std::nullopt),
      base::ToBytes(manifest)};
  node.issuedAtMS = nowMS - 30000;
  node.expiresAtMS = bootstrap->MaximumStatementExpiryMS();
  registry.SetSecurityNode(node);
  relayEndpoint = registry.SecurityNodeEndpoint();

  return OpenPackage();
}

}  // namespace csplocalpackage::testing_util
