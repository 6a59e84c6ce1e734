// Re-use of the active document's security node.
#include "companion/csplocalpackage/produced_issuance_node.h"

#include <mutex>

#include "companion/cspcompanionrecords/connection_issuance_record.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/csplocalpackage/local_package.h"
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

base::Result<cci::VerifiedProducerTrust> LocalPackage::reuseActiveProducerNode(
    const cci::VerifiedRegistryBootstrapTrust& bootstrap,
    const cci::VerifiedProducerTrust& producer, const cci::VerifiedSecurityNodeTrust& node) {
  if (!authority_ || !issuance_) return base::Fail(ErrPendingNodeAuthorityUnavailable);
  const cspregistrytrust::PreparedProducerTrust prepared(producer);
  if (auto installed = trustStore_.InstallPreparedProducer(prepared); !installed)
    return base::Fail(installed.error());
  std::optional<cci::VerifiedProducerTrust> out;
  base::Error err =
      trustStore_.WithCurrentPreparedProducer(prepared, [&](base::WallTime) -> base::Error {
        std::lock_guard lock(*authority_);
        auto active = issuance_->hasActiveIssuanceLocked();
        if (!active) return active.error();
        if (!*active) {
          out = producer;
          return base::Error();
        }
        auto loaded = issuance_->load();
        if (!loaded || !loaded->exists) return ErrPendingNodeRecordUnavailable;
        auto sample = issuance_->sample();
        if (!sample) return sample.error();
        const cspcompanionrecords::connectionIssuanceRecord& record = loaded->record;
        cci::Envelope envelope;
        if (cspwire::UnmarshalExact(record.EnvelopeBytes.view(), envelope))
          return ErrPendingNodeEnvelopeRejected;
        auto body = cci::Verify(envelope.Body.view(), envelope.Signature.view());
        if (!body) return ErrPendingNodeSignatureRejected;
        auto stored = cci::VerifySecurityNodeForBootstrapAt(body->SecurityNodeStatement.view(),
                                                            sample->wall, bootstrap);
        if (!stored || stored->NodeID() != node.NodeID() ||
            stored->NodeRevision() != node.NodeRevision())
          return ErrPendingNodeApprovalChanged;
        auto storedEndpoint = cspwire::Marshal(stored->Endpoint());
        auto selectedEndpoint = cspwire::Marshal(node.Endpoint());
        if (!storedEndpoint || !selectedEndpoint || *storedEndpoint != *selectedEndpoint)
          return ErrPendingNodeEndpointChanged;
        auto rebound =
            cci::BindProducerSecurityNodeAt(bootstrap, producer.Companion(), *stored, sample->wall);
        if (!rebound) return rebound.error();
        auto snapshot =
            verifyProducedIssuanceEnvelope(record.EnvelopeBytes.view(), sample->wall,
                                           base::Duration(sample->continuous), *rebound);
        if (!snapshot || !cspcompanionrecords::recordMatchesProjection(record, *snapshot))
          return ErrPendingNodeAuthorityRejected;
        out = std::move(*rebound);
        return base::Error();
      });
  if (err) return base::Fail(err);
  if (!out) return base::Fail(ErrPendingNodeAuthorityUnavailable);
  return std::move(*out);
}

}  // namespace csplocalpackage
