// The discovery client's operations (discovery_client.h): the security relay
// recommendation, the security node lookups and the registry time.
#include "companion/cspregistryv2/discovery_client.h"

#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/security_node_metadata.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

base::Result<RelayRecommendation> DiscoveryClient::RecommendSecurityRelay(
    const base::Context& ctx) {
  if (!client_) return base::Fail(ErrDiscoveryUnavailable);
  if (base::Error err = client_->ensureRegistryTime(ctx)) return base::Fail(err);
  auto prepared = PrepareRelayRecommendation(*client_, verified_.Channel());
  if (!prepared) return base::Fail(prepared.error());
  auto recommendation = ExecuteRelayRecommendation(*client_, ctx, *prepared);
  if (!recommendation) return base::Fail(recommendation.error());
  if (recommendation->SecurityRelay.NodeKeySHA256.view().empty()) return recommendation;

  auto node = verifyNodeForResponse(recommendation->SecurityNodeStatement.view(),
                                    *prepared->request, verified_);
  if (!node) {
    if (base::As<cspconnectioninfo::ClockValidityError>(node.error()))
      return base::Fail(node.error());
    return base::Fail(ErrDiscoveryNodeRejected);
  }
  auto nodeEndpoint = cspwire::Marshal(node->Endpoint());
  auto recommended = cspwire::Marshal(recommendation->SecurityRelay);
  if (!nodeEndpoint || !recommended || *nodeEndpoint != *recommended)
    return base::Fail(ErrDiscoveryNodeRejected);
  recommendation->verifiedNode = *node;
  recommendation->verifiedTime = authenticatedResponseTime(*prepared->request);
  return recommendation;
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> DiscoveryClient::LookupSecurityNode(
    const base::Context& ctx, base::ByteView endpointID) {
  if (!client_) return base::Fail(ErrDiscoveryUnavailable);
  if (base::Error err = client_->ensureRegistryTime(ctx)) return base::Fail(err);
  auto prepared = PrepareSecurityNodeTrust(*client_, verified_.Channel(), endpointID);
  if (!prepared) return base::Fail(prepared.error());
  return ExecuteSecurityNodeTrust(*client_, ctx, *prepared, verified_);
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust>
DiscoveryClient::LookupSecurityNodeAddress(const base::Context& ctx, std::string_view host,
                                           std::uint64_t port) {
  if (!client_) return base::Fail(ErrDiscoveryUnavailable);
  if (base::Error err = client_->ensureRegistryTime(ctx)) return base::Fail(err);
  auto prepared = PrepareSecurityNodeAddressTrust(*client_, verified_.Channel(), host, port);
  if (!prepared) return base::Fail(prepared.error());
  return ExecuteSecurityNodeTrust(*client_, ctx, *prepared, verified_);
}

base::Result<registryTimeBounds> DiscoveryClient::RegistryTimeBounds() const {
  if (!client_) return base::Fail(ErrRegistryTimeUnavailable);
  auto reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrTimeReferenceUnavailable);
  return reference->bounds();
}

base::Error DiscoveryClient::RefreshRegistryTime(const base::Context& ctx) {
  if (!client_) return ErrRegistryTimeUnavailable;
  return client_->synchronizeRegistryTime(ctx);
}

}  // namespace cspregistryv2
