#include "companion/cspregistryv2/mobile_admission_proposal.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/cspregistryv2/wire.h"
#include "companion/cspregistryv2/wire_identity.h"

namespace cspregistryv2 {
namespace {

bool is32NonZero(const base::NullableBytes& b) {
  return b.size() == 32 && !base::crypto::IsAllZero(b);
}

}  // namespace

base::Error MobileAdmissionProposal::Validate() const {
  if (Domain != kMobileAdmissionProposalDomain || Version != kMobileAdmissionProposalVersion ||
      !validAudienceText(Context.RegistryAudience) || !is32NonZero(Context.RegistryScopeID) ||
      !is32NonZero(Context.ManifestSHA256) || !is32NonZero(Context.MobileReleaseSHA256) ||
      Target.Validate() || Target.Kind != cspidentity::kKindMobile || !validChannel(Channel) ||
      ExpectedRouteRevision >= kMaxUnixMS || !is32NonZero(RouteID) ||
      !is32NonZero(SecurityRelay.NodeKeySHA256) ||
      SecurityRelay.validate(Channel, cspconnectioninfo::kServiceRelay))
    return ErrMobileAdmissionProposal;
  return {};
}

base::Result<base::Bytes> MobileAdmissionProposal::Encode() const {
  if (Validate()) return base::Fail(ErrMobileAdmissionProposal);
  auto encoded = cspwire::Marshal(*this);
  if (!encoded || encoded->empty() || encoded->size() > kMaxMobileAdmissionProposal)
    return base::Fail(ErrMobileAdmissionProposal);
  return encoded;
}

base::Result<std::array<std::uint8_t, 32>> MobileAdmissionProposal::Digest() const {
  auto encoded = Encode();
  if (!encoded) return base::Fail(encoded.error());
  return base::crypto::Sha256(*encoded);
}

base::Result<MobileAdmissionProposal> ParseMobileAdmissionProposal(base::ByteView encoded) {
  if (encoded.empty() || encoded.size() > kMaxMobileAdmissionProposal)
    return base::Fail(ErrMobileAdmissionProposal);
  MobileAdmissionProposal proposal;
  if (cspwire::UnmarshalExact(encoded, proposal) || proposal.Validate())
    return base::Fail(ErrMobileAdmissionProposal);
  return proposal;
}

}  // namespace cspregistryv2
