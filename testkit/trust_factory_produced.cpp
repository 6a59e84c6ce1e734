// TrustFactory: companion producer trusts, ready to issue connection
// information.
#include <algorithm>
#include <string>

#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace testkit {
namespace cci = cspconnectioninfo;

static TrustFactory::Producer Bind(TrustFactory& f, cci::VerifiedRegistryBootstrapTrust bootstrap,
                                   std::string_view registryKey, std::uint64_t atMS,
                                   std::uint64_t nodeExpiresAtMS,
                                   const cci::FixedServiceEndpoint* relayEndpoint = nullptr,
                                   const cspidentity::Binding* companion = nullptr) {
  const auto at = base::WallTime::FromUnixMillis(std::int64_t(atMS));
  auto body = f.BootstrapNodeStatement(bootstrap.Root(), bootstrap.RegistryBundle(),
                                       bootstrap.Realm().text(), bootstrap.ManifestSHA256(), atMS,
                                       relayEndpoint);
  body.Channel = bootstrap.Channel();
  body.ExpiresAtMS = nodeExpiresAtMS != 0
                         ? nodeExpiresAtMS
                         : std::min(body.ExpiresAtMS, bootstrap.MaximumStatementExpiryMS());
  auto node = Must(
      cci::VerifySecurityNodeForBootstrapAt(f.SignNodeStatement(registryKey, body), at, bootstrap),
      "node statement");
  TrustFactory::Producer p;
  if (companion != nullptr) {
    p.Companion = *companion;
  } else {
    p.CompanionKey = "companion-a";
    p.Companion = f.Identity(p.CompanionKey, "companion", bootstrap.Realm().text(), 123456789,
                             "Front desk", 1, atMS);
  }
  p.Trust = Must(cci::BindProducerSecurityNodeAt(bootstrap, p.Companion, node, at), "bind");
  p.Bootstrap = std::move(bootstrap);
  return p;
}

TrustFactory::Producer TrustFactory::ManufacturerProducer(
    const BootstrapParts& parts, std::uint64_t atMS, std::uint64_t nodeExpiresAtMS,
    std::string_view registryKey, const cci::FixedServiceEndpoint* relayEndpoint) {
  const SignedBootstrap s = SignBootstrap(parts);
  auto bootstrap = Must(
      cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, atMS),
      "bootstrap");
  return Bind(*this, std::move(bootstrap), registryKey, atMS, nodeExpiresAtMS, relayEndpoint);
}

TrustFactory::Producer TrustFactory::ManufacturerProducerFor(const BootstrapParts& parts,
                                                             const cspidentity::Binding& companion,
                                                             std::uint64_t atMS) {
  const SignedBootstrap s = SignBootstrap(parts);
  auto bootstrap = Must(
      cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update, s.EndpointID, atMS),
      "bootstrap");
  return Bind(*this, std::move(bootstrap), "registry-a", atMS, 0, nullptr, &companion);
}

TrustFactory::Producer TrustFactory::DelegatedProducer(const DelegatedBootstrap& d,
                                                       std::uint64_t atMS,
                                                       std::uint64_t nodeExpiresAtMS) {
  const SignedBootstrap s = SignBootstrap(d.Parts);
  auto bootstrap = Must(cci::VerifyAccountDelegatedRegistryBootstrapAt(
                            s.Profile, SignDelegation(d), s.Manifest, s.Update, s.EndpointID, atMS),
                        "delegated bootstrap");
  return Bind(*this, std::move(bootstrap), "registry-c", atMS, nodeExpiresAtMS);
}

void TrustFactory::SetDelegationWindow(DelegatedBootstrap& d, std::uint64_t iatS,
                                       std::uint64_t expS) {
  for (auto* t : {&d.Parts.Manifest.IssuedAtMS, &d.Parts.Manifest.NotBeforeMS,
                  &d.Parts.Update.IssuedAtMS, &d.Parts.Update.NotBeforeMS})
    *t = iatS * 1000;
  d.Parts.Manifest.ExpiresAtMS = d.Parts.Update.ExpiresAtMS = expS * 1000;
  SetClaim(d, "iat", std::to_string(iatS));
  SetClaim(d, "nbf", std::to_string(iatS));
  SetClaim(d, "exp", std::to_string(expS));
}

}  // namespace testkit
