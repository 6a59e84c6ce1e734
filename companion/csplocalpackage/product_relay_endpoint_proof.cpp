// The companion's own endpoint proof for a product connection's rendezvous
// registration (LocalPackage::prepareProductEndpointProof, local_package.h).
#include <cstdint>
#include <string>
#include <utility>

#include "base/hash.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_installation_admission.h"
#include "companion/cspcompanionrecords/product_relay_identity.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/cbor.h"

namespace csplocalpackage {

namespace {

bool countsAsUnixTime(base::WallTime t) {
  if (t.IsZero()) return false;
  auto ms = t.UnixMillis();
  return ms && *ms >= 0;
}

// Wipes an encoding on every way out.
struct wipedBytes {
  base::Bytes bytes;
  ~wipedBytes() { base::Wipe(bytes); }
};

// Ends a producer use on every way out.
struct useReleased {
  const cspcompanionrecords::producerUse& use;
  ~useReleased() {
    if (use.release) use.release();
  }
};

}  // namespace

base::Result<base::Bytes> LocalPackage::prepareProductEndpointProof(
    const base::Context& ctx,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection, bool claimed) {
  auto use = beginProducerUse(ctx);
  if (!use) return base::Fail(use.error());
  useReleased released{*use};

  if (!connection) return base::Fail(ErrEndpointProofOwnerUnavailable);
  // Of the connection's trust, only what the proof names is copied out.
  cspidentity::Binding companion;
  cspconnectioninfo::ServiceRoutingManifestBody trustManifest;
  base::Bytes connectionInfoID;
  base::Bytes routeHandle;
  base::NullableBytes relayEndpointID;
  std::uint64_t connectionExpiresAtMS = 0;
  cspcompanionrecords::activeIssuanceLease lease;
  std::shared_ptr<cspregistryv2::Client> client;
  {
    std::lock_guard lock(connectionMu_);
    const cspconnectioninfo::VerifiedTrust& trust = connection->trust;
    companion = trust.Companion();
    trustManifest = trust.Manifest();
    connectionInfoID = trust.ConnectionInfoID();
    routeHandle = trust.RouteHandle();
    relayEndpointID = trust.RelayEndpoint().EndpointID;
    connectionExpiresAtMS = trust.ConnectionExpiresAtMS();
    lease = connection->lease;
    if (connection->postJoin) client = connection->postJoin->registryClient();
  }
  if (!client || requireCurrentProductConnection(connection, claimed, lease))
    return base::Fail(ErrEndpointProofOwnerUnavailable);

  // The material's key is wiped when it goes, on every way out.
  auto identity = cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
  if (!identity) return base::Fail(cspcompanionrecords::ErrProductRelayIdentityUnavailable);
  if (base::Error err =
          cspcompanionrecords::requireProductRelayIdentity(identity->Binding, companion))
    return base::Fail(err);
  const cspidentity::Binding& binding = identity->Binding;

  auto challengeRequest =
      cspregistryv2::PrepareOwnedChallenge(*client, binding.Realm, kProductRelayChallengeAction,
                                           binding.PublicID, identity->PrivateKey.view(), binding);
  if (!challengeRequest) return base::Fail(ErrProductRelayChallengeUnavailable);
  auto challenge = cspcompanionrecords::executeProducerChallengeResult(use->ctx, client.get(),
                                                                       &*challengeRequest);
  if (!challenge || requireCurrentProductConnection(connection, claimed, lease))
    return base::Fail(ErrProductRelayChallengeUnavailable);

  auto requesterEncoding = cspwire::Marshal(binding);
  if (!requesterEncoding) return base::Fail(ErrProductRelayRequesterUnavailable);
  wipedBytes requester{std::move(*requesterEncoding)};
  auto manifestEncoding = cspwire::Marshal(trustManifest);
  if (!manifestEncoding) return base::Fail(ErrProductRelayManifestUnavailable);
  wipedBytes manifest{std::move(*manifestEncoding)};
  const auto requesterSHA256 = base::crypto::Sha256(requester.bytes);
  const auto manifestSHA256 = base::crypto::Sha256(manifest.bytes);

  auto sample = issuance_ ? issuance_->sample()
                          : base::Fail(cspcompanionrecords::ErrIssuanceClockUnavailable);
  const base::WallTime requestTime = registryTime_ ? registryTime_->requestNow() : base::WallTime();
  if (!sample || !countsAsUnixTime(sample->wall) || !countsAsUnixTime(requestTime))
    return base::Fail(ErrProductRelayClockUnavailable);

  auto lifetime =
      cspcompanionrecords::endpointProofLifetime(requestTime, connectionExpiresAtMS);
  if (!lifetime) return base::Fail(cspcompanionrecords::ErrRelayRegistrationLifetime);

  cspregistryv2::RendezvousRegistrationBody body;
  body.Domain = std::string(cspregistryv2::kRendezvousProofDomain);
  body.Version = cspregistryv2::kRendezvousVersion;
  body.Role = "endpoint";
  body.ConnectionInfoID = base::NullableBytes(std::move(connectionInfoID));
  body.RouteHandle = base::NullableBytes(std::move(routeHandle));
  body.ServiceManifestSHA256 = base::NullableBytes(base::ByteView(manifestSHA256));
  body.RelayEndpointID = std::move(relayEndpointID);
  body.CompanionBindingSHA256 = base::NullableBytes(base::ByteView(requesterSHA256));
  body.RequesterBinding = base::NullableBytes(requester.bytes);
  body.CompanionBinding = base::NullableBytes(requester.bytes);
  body.Challenge = std::move(*challenge);
  body.IssuedAtMS = lifetime->issuedAtMS;
  body.ExpiresAtMS = lifetime->expiresAtMS;
  auto proof = cspregistryv2::SignRendezvousProof(identity->PrivateKey.view(), body);
  if (!body.RequesterBinding.IsNull()) base::Wipe(body.RequesterBinding.mutable_bytes());
  if (!body.CompanionBinding.IsNull()) base::Wipe(body.CompanionBinding.mutable_bytes());
  if (!proof) return base::Fail(ErrProductRelayProofRejected);
  return proof;
}

}  // namespace csplocalpackage
