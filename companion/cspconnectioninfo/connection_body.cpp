#include "companion/cspconnectioninfo/connection_body.h"

#include "base/ct.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

bool ValidEpoch(std::uint64_t v) { return v >= 1 && v <= cspwire::kMaxProtocolTime; }

bool ValidAudience(const std::string& audience) { return !cspidentity::Realm(audience).Validate(); }

bool ValidSignedUpdate(const cspwire::Envelope& e) {
  return !e.Body.empty() && e.Body.size() <= kMaxSignedUpdateBodyBytes && e.Signature.size() == 64;
}

}  // namespace

base::Error ServiceManifestReference::validate() const {
  if (Domain != kManifestReferenceDomain || !ValidAudience(Audience) || !ValidEpoch(RootEpoch) ||
      RootKeyID.size() != 32 || !ValidEpoch(ManifestRevision) || ManifestSHA256.size() != 32)
    return ErrManifestReference;
  return {};
}

base::Error RegistryTrustReference::validate() const {
  if (Domain != kTrustReferenceDomain || !ValidAudience(Audience) || !ValidEpoch(RootEpoch) ||
      RootKeyID.size() != 32 || !ValidEpoch(BundleRevision) || BundleSHA256.size() != 32 ||
      PreferredKeyID.size() != 32)
    return ErrTrustReference;
  return {};
}

base::Error ServiceEndpointReference::validate() const {
  if (EndpointID.size() != 32) return ErrEndpointReference;
  return {};
}

base::Error Body::ValidateStructure() const {
  if (Domain != kConnectionDomain || Version != 1 || Profile != kConnectionProfile ||
      MediaRelay.Status != kMediaRelayUnavailable || !MediaRelay.Address.empty() ||
      ConnectionInfoID.size() != 32 || !cspwire::validProtocolTime(IssuedAtMS, ExpiresAtMS) ||
      ExpiresAtMS - IssuedAtMS > kMaxConnectionLifetimeMS || Companion.Validate() ||
      Companion.Kind != "companion" || RouteHandle.size() != 32 ||
      ProducerArtifactBuildID.size() != 32 || ProducerProductRelease.empty() ||
      ProducerProductRelease.size() > kMaxConnectionAttachmentBytes ||
      SecurityNodeStatement.size() > kMaxConnectionAttachmentBytes ||
      PublicRegistryDelegation.size() > kMaxConnectionAttachmentBytes ||
      (ProducerArtifactChannel != "production" && ProducerArtifactChannel != "test"))
    return ErrConnectionBody;
  if (ServiceManifest.validate() || RegistryTrust.validate() || RelayEndpoint.validate() ||
      RegistryEndpoint.validate())
    return ErrConnectionReferences;
  if (ServiceManifest.Audience != RegistryTrust.Audience ||
      ServiceManifest.RootEpoch != RegistryTrust.RootEpoch ||
      !base::crypto::ConstantTimeEqual(ServiceManifest.RootKeyID, RegistryTrust.RootKeyID))
    return ErrConnectionRootsDisagree;
  if (!ValidSignedUpdate(ManifestEnvelope) || !ValidSignedUpdate(RegistryBundleEnvelope))
    return ErrConnectionSignedUpdate;
  auto encoded = cspwire::Marshal(*this);
  if (!encoded || encoded->empty() || encoded->size() > kMaxConnectionBodyBytes)
    return ErrConnectionBodySize;
  return {};
}

base::Error Body::ValidateReceipt(std::uint64_t receiptMS) const {
  if (base::Error err = ValidateStructure()) return err;
  if (receiptMS > cspwire::kMaxProtocolTime) return ErrConnectionReceiptTime;
  if (receiptMS < IssuedAtMS && IssuedAtMS - receiptMS > kConnectionEarlyToleranceMS)
    return ClockValidity(/*notYetValid=*/true, /*connectionInfo=*/true);
  if (receiptMS > ExpiresAtMS) return ClockValidity(/*notYetValid=*/false, /*connectionInfo=*/true);
  return {};
}

void PrintTo(const Body&, std::ostream* os) {
  *os << "QS phone-free connection information [redacted]";
}

}  // namespace cspconnectioninfo
