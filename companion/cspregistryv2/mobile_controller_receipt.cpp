// A controller's check of the channel it claimed to reach a phone.
#include <algorithm>

#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/mobile_relay_channel.h"
#include "companion/cspregistryv2/mobile_rendezvous_client.h"
#include "companion/cspregistryv2/mobile_rendezvous_ticket.h"

namespace cspregistryv2 {
namespace {

constexpr std::string_view kPhoneProduct = "qs-mobile";

bool encodesTo(const MobileAdmissionProposal& proposal, const base::Bytes& admitted) {
  auto encoded = proposal.Encode();
  return encoded && *encoded == admitted;
}

}  // namespace

base::Error MobileRendezvousClient::RequireMobileControllerChannel(
    const MobileRelayChannel& channel, const MobileAdmissionProposal& expected,
    base::ByteView release, const cspproductadmission::Admission& admission) const {
  if (!complete()) return ErrMobileAuthorizationUnavailable;
  const auto& parts = authority_->parts();
  const std::string product = parts.bootstrap.ProductRole();
  if (parts.role != kRoleController || parts.requester.Kind != cspidentity::kKindAgent ||
      !mobileControllerProduct(product) || admission.LocalProduct() != product)
    return ErrMobileAuthorizationUnavailable;
  const auto& prepared = channel.prepared();
  if (!channel.state() || !channel.stream() || channel.owner().get() != this || !prepared ||
      prepared->owner.get() != this || !prepared->use || !prepared->request ||
      prepared->request->owner != client_.get() ||
      prepared->request->mobileAuthority.get() != authority_.get() ||
      !prepared->request->accountWriteGate)
    return ErrMobileAuthorizationUnavailable;
  if (!std::ranges::equal(release, parts.targetRelease) || !encodesTo(expected, parts.proposal) ||
      !encodesTo(channel.proposal(), parts.proposal) ||
      admission.VerifyRemoteEnvelope(release, kPhoneProduct) || !channel.openForWriting())
    return ErrMobileAuthorizationUnavailable;
  return {};
}

}  // namespace cspregistryv2
