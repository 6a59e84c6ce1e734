// Every fixed failure text, byte for byte, and the label lengths the signing
// inputs rely on.
#include <gtest/gtest.h>

#include "companion/cspregistryv2/cspregistryv2.h"

namespace cspregistryv2 {
namespace {

TEST(ErrorTextsTest, Exact) {
  const std::vector<std::pair<base::Error, std::string_view>> texts = {
      {ErrServiceRequest, "Registry service request rejected"},
      {ErrTimeRequest, "Registry time request rejected"},
      {ErrAccountAuthorizationShape, "Registry account authorization shape rejected"},
      {ErrChallengeOwnershipShape, "Registry challenge ownership shape rejected"},
      {ErrServiceRequestSize, "Registry service request size rejected"},
      {ErrServiceRequestReceipt, "Registry service request receipt rejected"},
      {ErrRequestFramingLength, "Registry request framing length rejected"},
      {ErrOperation, "Registry operation rejected"},
      {ErrResponseRequestEncoder, "Registry service response request encoder rejected"},
      {ErrServiceResponseBody, "Registry service response body rejected"},
      {ErrMobileRouteResult, "Registry Mobile route result rejected"},
      {ErrResponseEnvelope, "Registry response envelope rejected"},
      {ErrResponseBody, "Registry response body rejected"},
      {ErrResponseSignature, "Registry response signature rejected"},
      {ErrChallengePayload, "Registry challenge payload rejected"},
      {ErrCommitPayload, "Registry commit payload rejected"},
      {ErrLookupPayload, "Registry lookup payload rejected"},
      {ErrJoinLookupPayload, "Registry join lookup payload rejected"},
      {ErrMediaTransportPayload, "Registry Media transport request rejected"},
      {ErrRendezvousPayload, "Registry rendezvous payload rejected"},
      {ErrSecurityNodeTrustPayload, "Registry Security node trust request rejected"},
      {ErrRelayRecommendationPayload, "Registry Relay recommendation payload rejected"},
      {ErrTargetRouteLookupPayload, "Registry target route lookup rejected"},
      {ErrTargetRoutePublicationPayload, "Registry target route publication rejected"},
      {ErrMobileRendezvousPayload, "Registry Mobile rendezvous payload rejected"},
      {ErrPostJoinRendezvousPayload, "Registry post-Join rendezvous payload rejected"},
      {ErrChallengeRequest, "Registry challenge request rejected"},
      {ErrIdentityChallenge, "Registry identity challenge rejected"},
      {ErrClaimSigning, "Registry claim signing rejected"},
      {ErrClaim, "Registry claim rejected"},
      {ErrClaimSignature, "Registry claim signature rejected"},
      {ErrLookupSigning, "Registry lookup signing rejected"},
      {ErrLookup, "Registry lookup rejected"},
      {ErrLookupSignature, "Registry lookup signature rejected"},
      {ErrTimeRequestBinding, "Registry time request binding rejected"},
      {ErrTimeResponseRequest, "Registry time response request rejected"},
      {ErrTimeResponseBinding, "Registry time response binding rejected"},
      {ErrRelayRecommendationRequest, "Registry Relay recommendation request rejected"},
      {ErrSecurityNodeTrustRequest, "Registry Security node trust request rejected"},
      {ErrSecurityNodeTrustSelector, "Registry Security node trust selector rejected"},
      {ErrSecurityNodeTrustAddress, "Registry Security node trust address rejected"},
      {ErrRendezvousProofSigning, "Relay registration proof signing rejected"},
      {ErrRendezvousProofBody, "Relay registration proof body rejected"},
      {ErrRendezvousProof, "Relay registration proof rejected"},
      {ErrRelayTicket, "Relay registration ticket rejected"},
      {ErrPostJoinProofBody, "post-Join rendezvous proof body rejected"},
      {ErrPostJoinProofBindings, "post-Join rendezvous proof bindings rejected"},
      {ErrPostJoinRequest, "post-Join rendezvous request rejected"},
      {ErrPostJoinRequestDigest, "post-Join rendezvous request digest rejected"},
      {ErrPostJoinProof, "post-Join rendezvous proof rejected"},
      {ErrPostJoinSuccess, "post-Join rendezvous success rejected"},
      {ErrPostJoinSuccessDigest, "post-Join rendezvous success digest rejected"},
      {ErrPostJoinRelayTicket, "post-Join Relay ticket rejected"},
      {ErrPostJoinRelayTicketBody, "post-Join Relay ticket body rejected"},
      {ErrPostJoinRelayTicketRelease, "post-Join Relay ticket release rejected"},
      {ErrPostJoinResponsePayload, "post-Join response payload rejected"},
      {ErrPostJoinTicket, "post-Join ticket rejected"},
      {ErrPostJoinTicketBody, "post-Join ticket body rejected"},
      {ErrPostJoinTicketSignature, "post-Join ticket signature rejected"},
      {ErrPostJoinBinding, "post-Join binding rejected"},
      {ErrPostJoinRequesterProof, "post-Join requester proof rejected"},
      {ErrPostJoinRequesterBinding, "post-Join requester binding rejected"},
      {ErrPostJoinRequesterSignature, "post-Join requester signature rejected"},
      {ErrPostJoinRelayRegistration, "post-Join Relay registration rejected"},
      {ErrPrimaryCapabilityUnavailable, "post-Join primary Registry capability unavailable"},
      {ErrPrimaryCapabilityRejected, "post-Join primary Registry capability rejected"},
      {ErrRetryCapabilityUnavailable, "post-Join retry Registry capability unavailable"},
      {ErrRetryCapabilityRejected, "post-Join retry Registry capability rejected"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(err.Message(), text);
}

TEST(ErrorTextsTest, SigningLabelsEndWithOneZeroByte) {
  for (auto [label, size] :
       std::vector<std::pair<std::string_view, std::size_t>>{{kResponseSigningLabel, 39},
                                                             {kClaimSigningLabel, 38},
                                                             {kLookupSigningLabel, 43},
                                                             {kRendezvousProofSigningLabel, 31},
                                                             {kRelayTicketSigningLabel, 32},
                                                             {kPostJoinProofSigningLabel, 33},
                                                             {kPostJoinTicketSigningLabel, 29}}) {
    EXPECT_EQ(label.size(), size);
    EXPECT_EQ(label.back(), '\0');
    EXPECT_EQ(label.find('\0'), size - 1);
  }
}

}  // namespace
}  // namespace cspregistryv2
