// Produced connection issuance: adoption of the active document or a new one.
#include "companion/csplocalpackage/produced_connection_issuance.h"

#include <mutex>
#include <optional>

#include "base/ct.h"
#include "companion/cspcompanionrecords/package_producer_services.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/produced_connection.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/produced_issuance_node.h"
#include "companion/cspproductrelease/release.h"

namespace csplocalpackage {

namespace cci = cspconnectioninfo;

namespace {

constexpr std::string_view kCompanionRole = "qs-companion";

}  // namespace

base::Result<connectionIdentity> generateConnectionIdentity(base::Random& random) {
  connectionIdentity out;
  random.Fill(out.connectionInfoID);
  if (base::crypto::IsAllZero(out.connectionInfoID))
    return base::Fail(ErrConnectionInfoIDUnavailable);
  random.Fill(out.routeHandle);
  if (base::crypto::IsAllZero(out.routeHandle) ||
      base::crypto::ConstantTimeEqual(out.routeHandle, out.connectionInfoID))
    return base::Fail(ErrConnectionRouteUnavailable);
  return out;
}

bool sameIssuanceProjection(const cci::IssuanceSnapshot& a, const cci::IssuanceSnapshot& b) {
  return a == b;
}

base::Result<cspcompanionrecords::issuedEnvelope> LocalPackage::prepareProducedConnectionIssuance(
    const cspcompanionrecords::registeredProducerBinding& registration,
    const cci::VerifiedProducerTrust& producer, const cspproductrelease::Verified& release) {
  const std::optional<base::Bytes> releaseEncoding = release.EnvelopeBytes();
  if (!authority_ || !issuance_ || !vault_.present() || producer.ProductRole() != kCompanionRole ||
      release.Product() != kCompanionRole || !releaseEncoding || releaseEncoding->empty())
    return base::Fail(ErrIssuanceProducerUnavailable);
  // A background context: only the package's close ends this use.
  auto use = beginProducerUse(base::Context::Background());
  if (!use) return base::Fail(ErrIssuanceProducerUnavailable);
  struct releaseUse {
    std::function<void()> release;
    ~releaseUse() { release(); }
  } released{use->release};
  const cspregistrytrust::PreparedProducerTrust prepared(producer);
  if (!trustStore_.InstallPreparedProducer(prepared))
    return base::Fail(ErrIssuanceProducerAuthorityUnavailable);

  std::optional<cspcompanionrecords::issuedEnvelope> out;
  base::Error err =
      trustStore_.WithCurrentPreparedProducer(prepared, [&](base::WallTime) -> base::Error {
        std::lock_guard lock(*authority_);
        auto issued = issueLocked(use->ctx, registration, producer, *releaseEncoding);
        if (!issued) return issued.error();
        out = std::move(*issued);
        return base::Error();
      });
  if (err) return base::Fail(err);
  if (!out) return base::Fail(ErrIssuanceProducerUnavailable);
  if (!producer_->producerRegistrationOpen(use->ctx)) {
    base::Wipe(out->envelopeBytes);
    return base::Fail(ErrIssuanceProducerClosed);
  }
  return std::move(*out);
}

base::Result<cspcompanionrecords::issuedEnvelope> LocalPackage::issueLocked(
    const base::Context& useCtx, const cspcompanionrecords::registeredProducerBinding& registration,
    const cci::VerifiedProducerTrust& producer, base::ByteView releaseEncoding) {
  if (!producer_->producerRegistrationOpen(useCtx)) return base::Fail(ErrIssuanceProducerClosed);
  auto sampled = issuance_->sample();
  if (!sampled || producer_->requireProducerRegistrationLocked(registration, producer,
                                                               sampled->wall, sampled->continuous))
    return base::Fail(cspcompanionrecords::ErrProducerRegistrationUnavailable);
  // The key wipes itself on every way out of this step.
  auto identity = cspcompanionrecords::readProducerIdentityLocked(vault_);
  if (!identity) return base::Fail(cspcompanionrecords::ErrCompanionIdentityUnavailable);
  if (!producer.MatchesCompanion(identity->Binding)) return base::Fail(ErrIssuanceIdentityMismatch);
  auto active = issuance_->hasActiveIssuanceLocked();
  if (!active) return base::Fail(active.error());
  if (*active) return adoptActiveLocked(registration, producer);
  return issueNewLocked(registration, producer, releaseEncoding, identity->PrivateKey.view());
}

base::Result<cspcompanionrecords::issuedEnvelope> LocalPackage::adoptActiveLocked(
    const cspcompanionrecords::registeredProducerBinding& registration,
    const cci::VerifiedProducerTrust& producer) {
  auto adopted = issuance_->adoptActiveAfterRestartLocked();
  if (!adopted) return base::Fail(adopted.error());
  auto sampled = issuance_->sample();
  if (!sampled) return base::Fail(ErrIssuanceAdoptionClock);
  auto snapshot = verifyProducedIssuanceEnvelope(adopted->envelopeBytes, sampled->wall,
                                                 base::Duration(sampled->continuous), producer);
  if (!snapshot || snapshot->EnvelopeBytes != adopted->envelopeBytes ||
      producer_->requireProducerRegistrationLocked(registration, producer, sampled->wall,
                                                   sampled->continuous))
    return base::Fail(ErrIssuanceAdoptedAuthority);
  if (producer_->tieProducerRegistrationLocked(registration, snapshot->ConnectionInfoID))
    return base::Fail(ErrIssuanceRegistrationRejected);
  return std::move(*adopted);
}

base::Result<cspcompanionrecords::issuedEnvelope> LocalPackage::issueNewLocked(
    const cspcompanionrecords::registeredProducerBinding& registration,
    const cci::VerifiedProducerTrust& producer, base::ByteView releaseEncoding,
    base::ByteView privateKey) {
  auto tied = producer_->producerRegistrationDocumentLocked(registration);
  if (!tied || !base::crypto::IsAllZero(*tied)) return base::Fail(ErrIssuanceRegistrationConsumed);
  auto sampled = issuance_->sample();
  if (!sampled) return base::Fail(ErrIssuanceProducerClock);
  const base::Duration continuous(sampled->continuous);
  auto identity = generateConnectionIdentity(*random_);
  if (!identity) return base::Fail(identity.error());
  const base::Bytes releaseCopy = base::ToBytes(releaseEncoding);
  auto body = cci::BuildProducerBodyAt(producer, identity->connectionInfoID, identity->routeHandle,
                                       releaseCopy, sampled->wall);
  if (!body) return base::Fail(ErrIssuanceConstruction);
  auto envelope = cci::Sign(privateKey, *body);
  if (!envelope) return base::Fail(ErrIssuanceSignature);
  auto produced = cci::VerifyProducedEnvelopeAt(*envelope, sampled->wall, producer, continuous);
  if (!produced) return base::Fail(ErrIssuanceSeal);
  auto snapshot = produced->Connection.routeAuthoritySnapshotAt(produced->Trust, sampled->wall,
                                                                continuous, kCompanionRole);
  if (!snapshot) return base::Fail(ErrIssuanceSnapshotRejected);
  auto recorded = issuance_->prepareProjectedIssuanceLocked(*snapshot);
  if (!recorded) return base::Fail(recorded.error());
  // Recorded: from here a failed check leaves the document in the store.
  cspcompanionrecords::issuedEnvelope out = std::move(*recorded);
  auto wipeOut = [&out] { base::Wipe(out.envelopeBytes); };
  auto fresh = issuance_->sample();
  if (!fresh || producer.RequireCurrentAt(fresh->wall) ||
      producer_->requireProducerRegistrationLocked(registration, producer, fresh->wall,
                                                   fresh->continuous)) {
    wipeOut();
    return base::Fail(ErrIssuanceFinalAuthority);
  }
  auto again = produced->Connection.routeAuthoritySnapshotAt(
      produced->Trust, fresh->wall, base::Duration(fresh->continuous), kCompanionRole);
  if (!again || !sameIssuanceProjection(*again, *snapshot) ||
      again->EnvelopeBytes != out.envelopeBytes) {
    wipeOut();
    return base::Fail(ErrIssuanceFinalProjection);
  }
  if (producer_->tieProducerRegistrationLocked(registration, again->ConnectionInfoID)) {
    wipeOut();
    return base::Fail(ErrIssuanceRegistrationRejected);
  }
  return out;
}

}  // namespace csplocalpackage
