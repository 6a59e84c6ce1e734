// A connection trust produced from bootstrap parts a test bent first (a newer
// bundle revision, account authorities in the profile),
// made the way the trust factory's companion relay trust is made. Tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace cspcompanionruntime::testing_util {

struct producedTrustOptions {
  // The registry the manifest names and whose bundle the update carries;
  // unset: the factory's own "registry-a".
  const testkit::TrustFactory::RelayTrustRegistry* registry = nullptr;
  std::uint64_t bundleRevision = 0;  // 0: the bundle's own
  std::vector<cspidentity::AccountAuthorityEntry> accountAuthorities;
  std::uint16_t relayPort = 9;  // a loopback relay endpoint (nothing need listen)
};

inline testkit::TrustFactory::CompanionRelayTrust ProducedTrust(testkit::TrustFactory& trust,
                                                                std::uint64_t atMS,
                                                                const producedTrustOptions& o) {
  namespace cci = cspconnectioninfo;
  const cci::FixedServiceEndpoint relay = trust.SecurityNodeRelay(
      cspcarrier::testing::LoopbackEndpoint(cci::kServiceRelay, "", o.relayPort, std::nullopt));
  const std::uint64_t issuedAtMS = atMS - 60000;
  testkit::TrustFactory::BootstrapParts parts = trust.ManufacturerBootstrap("qs-companion", issuedAtMS);
  parts.Profile.Channel = "test";
  parts.Profile.AccountAuthorities = o.accountAuthorities;
  std::string keyName = "registry-a";
  if (o.registry != nullptr) {
    constexpr std::uint64_t kDayMS = 86400000;
    parts.Bundle = o.registry->Bundle;
    parts.Manifest.RegistryEndpoints = {o.registry->Endpoint};
    keyName = o.registry->KeyName;
    if (o.bundleRevision != 0) parts.Bundle.Revision = o.bundleRevision;
    auto root = trust.ArtifactRoot(parts.RootKey, "registry.test", issuedAtMS - kDayMS,
                                   issuedAtMS + 40 * kDayMS);
    parts.Update = testkit::TrustFactory::BundleUpdate(root, parts.Bundle, issuedAtMS);
  } else if (o.bundleRevision != 0) {
    parts.Bundle.Revision = o.bundleRevision;
  }
  testkit::TrustFactory::CompanionRelayTrust out;
  out.Issuer = trust.ManufacturerProducer(parts, atMS, 0, keyName, &relay);
  const auto at = base::WallTime::FromUnixMillis(std::int64_t(atMS));
  auto body = testkit::Must(cci::BuildProducerBodyAt(out.Issuer.Trust, base::Bytes(32, 0x11),
                                                     base::Bytes(32, 0x22), base::Bytes(200, 0x52), at),
                            "connection body");
  auto produced = testkit::Must(
      cci::VerifyProducedEnvelopeAt(trust.SignConnection(out.Issuer.CompanionKey, body), at,
                                    out.Issuer.Trust,
                                    base::Duration(base::SystemContinuousClock().Now().Nanos())),
      "produced connection");
  out.Connection = produced.Connection;
  out.Trust = produced.Trust;
  out.AtMS = atMS;
  return out;
}

}  // namespace cspcompanionruntime::testing_util
