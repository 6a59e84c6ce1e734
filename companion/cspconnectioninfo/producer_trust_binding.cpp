// The producer trust bound to a security node (producer_trust.h): one of the
// registry bootstrap's, another one selected, and a node's statement
// verified for the trust.
#include <utility>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspconnectioninfo/producer_companion_role.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

namespace {

bool SameEndpointID(const FixedServiceEndpoint& a, const FixedServiceEndpoint& b) {
  return a.EndpointID.size() == b.EndpointID.size() &&
         base::crypto::ConstantTimeEqual(a.EndpointID, b.EndpointID);
}

}  // namespace

base::Result<VerifiedProducerTrust> BindProducerSecurityNodeAt(
    const VerifiedRegistryBootstrapTrust& bootstrap, const cspidentity::Binding& companion,
    const VerifiedSecurityNodeTrust& node, base::WallTime now) {
  if (bootstrap.RequireCurrentAt(now) || bootstrap.ProductRole() != kCompanionRole ||
      companion.Validate() || companion.Kind != kCompanionKind ||
      companion.Realm.text() != bootstrap.Realm().text())
    return base::Fail(ErrProducerServiceIdentity);
  auto profile = bootstrap.Profile().decode();
  if (!profile || profile->ProductRole != kCompanionRole || profile->Channel != bootstrap.Channel())
    return base::Fail(ErrProducerServiceProfile);
  producerAuthorityObjects material = bootstrap.Material();
  auto verified = VerifySecurityNodeForBootstrapAt(node.StatementBytes(), now, bootstrap);
  if (!verified || SameEndpointID(verified->Endpoint(), material.registryEndpoint))
    return base::Fail(ErrProducerNodeService);
  material.relayEndpoint = verified->Endpoint();
  material.securityNode = std::move(*verified);
  return producerTrustFromAuthority(bootstrap.ManifestEnvelope(), *profile, companion,
                                    bootstrap.RegistryBundleEnvelope(), material);
}

base::Result<VerifiedProducerTrust> VerifiedProducerTrust::SelectSecurityNodeAt(
    const VerifiedSecurityNodeTrust& node, base::WallTime now) const {
  const auto nowMS = presentMillis(now);
  if (!nowMS || validServiceAt(*nowMS, true) || node.RequireCurrentAt(now))
    return base::Fail(ErrSelectedNodeUnavailable);
  auto verified = VerifySecurityNodeForProducerAt(node.StatementBytes(), now, *this);
  if (!verified || SameEndpointID(verified->Endpoint(), registryEndpoint_))
    return base::Fail(ErrSelectedNodeRejected);
  VerifiedProducerTrust out = *this;
  out.relayEndpoint_ = verified->Endpoint();
  out.securityNode_ = std::move(*verified);
  out.seal();
  return out;
}

base::Result<VerifiedSecurityNodeTrust> VerifySecurityNodeForProducerAt(
    base::ByteView statement, base::WallTime now, const VerifiedProducerTrust& trust) {
  const auto nowMS = presentMillis(now);
  if (!nowMS || trust.validServiceAt(*nowMS, true))
    return base::Fail(ErrSecurityNodeProducerAuthority);
  auto manifest = cspwire::Marshal(trust.manifest_);
  if (!manifest) return base::Fail(ErrSecurityNodeProducerAuthority);
  const auto manifestSHA256 = base::crypto::Sha256(*manifest);
  return verifySecurityNodeStatement(statement, cspidentity::Realm(trust.manifest_.Realm),
                                     trust.channel_, trust.maximumExpiresAtMS_, trust.root_,
                                     trust.registryBundle_.bundle(), manifestSHA256, now);
}

}  // namespace cspconnectioninfo
