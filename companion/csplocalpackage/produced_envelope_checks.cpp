// The checks that a produced or stored envelope still verifies as this
// companion's own connection information document
// (verifyProducedProductConnection, product_connection_preparation.h;
// verifyProducedIssuanceEnvelope and reboundActiveProducerNode,
// produced_issuance_node.h).
#include <algorithm>
#include <utility>

#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspcompanionrecords/connection_issuance_store.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/csplocalpackage/produced_issuance_node.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_relay_rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace csplocalpackage {

namespace cci = cspconnectioninfo;

base::Result<cci::IssuanceSnapshot> verifyProducedIssuanceEnvelope(
    base::ByteView envelopeBytes, base::WallTime now, base::Duration continuous,
    const cci::VerifiedProducerTrust& trust) {
  cci::Envelope envelope;
  if (envelopeBytes.empty() || cspwire::UnmarshalExact(envelopeBytes, envelope))
    return base::Fail(ErrIssuanceEnvelopeRejected);
  auto produced = cci::VerifyProducedEnvelopeAt(envelope, now, trust, continuous);
  if (!produced) return base::Fail(produced.error());
  return produced->Connection.routeAuthoritySnapshotAt(produced->Trust, now, continuous,
                                                       "qs-companion");
}

base::Result<cci::ProducedConnection> verifyProducedProductConnection(
    base::ByteView envelopeBytes, const cspcompanionrecords::issuanceSample& sample,
    const cci::VerifiedProducerTrust& producer) {
  cci::Envelope envelope;
  if (envelopeBytes.empty() || cspwire::UnmarshalExact(envelopeBytes, envelope))
    return base::Fail(ErrProductConnectionInfoRejected);
  const base::Duration continuous(sample.continuous);
  auto produced = cci::VerifyProducedEnvelopeAt(envelope, sample.wall, producer, continuous);
  if (!produced) return base::Fail(ErrProductConnectionInfoRejected);
  auto snapshot = produced->Connection.routeAuthoritySnapshotAt(produced->Trust, sample.wall,
                                                                continuous, kProductRelayRole);
  if (!snapshot || !std::ranges::equal(snapshot->EnvelopeBytes, envelopeBytes))
    return base::Fail(ErrProductConnectionInfoMismatch);
  return std::move(*produced);
}

base::Result<cci::VerifiedProducerTrust> reboundActiveProducerNode(
    const cspcompanionrecords::connectionIssuanceRecord& record,
    const cspcompanionrecords::issuanceSample& sample,
    const cci::VerifiedRegistryBootstrapTrust& bootstrap,
    const cci::VerifiedProducerTrust& producer, const cci::VerifiedSecurityNodeTrust& node) {
  cci::Envelope envelope;
  if (cspwire::UnmarshalExact(record.EnvelopeBytes.view(), envelope))
    return base::Fail(ErrPendingNodeEnvelopeRejected);
  auto body = cci::Verify(envelope.Body.view(), envelope.Signature.view());
  if (!body) return base::Fail(ErrPendingNodeSignatureRejected);
  auto stored = cci::VerifySecurityNodeForBootstrapAt(body->SecurityNodeStatement.view(),
                                                      sample.wall, bootstrap);
  if (!stored || stored->NodeID() != node.NodeID() || stored->NodeRevision() != node.NodeRevision())
    return base::Fail(ErrPendingNodeApprovalChanged);
  auto storedEndpoint = cspwire::Marshal(stored->Endpoint());
  auto selectedEndpoint = cspwire::Marshal(node.Endpoint());
  if (!storedEndpoint || !selectedEndpoint || *storedEndpoint != *selectedEndpoint)
    return base::Fail(ErrPendingNodeEndpointChanged);
  auto rebound =
      cci::BindProducerSecurityNodeAt(bootstrap, producer.Companion(), *stored, sample.wall);
  if (!rebound) return base::Fail(rebound.error());
  auto snapshot = verifyProducedIssuanceEnvelope(record.EnvelopeBytes.view(), sample.wall,
                                                 base::Duration(sample.continuous), *rebound);
  if (!snapshot || !cspcompanionrecords::recordMatchesProjection(record, *snapshot))
    return base::Fail(ErrPendingNodeAuthorityRejected);
  return rebound;
}

}  // namespace csplocalpackage
