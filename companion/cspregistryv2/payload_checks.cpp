#include "companion/cspregistryv2/payload_checks.h"

#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspregistryv2/mobile_rendezvous_proof.h"
#include "companion/cspregistryv2/mobile_route_metadata.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/target_route.h"
#include "companion/cspregistryv2/wire_identity.h"

namespace cspregistryv2 {
namespace {

template <typename Record>
bool exact(const ServiceRequest& request, Record& out) {
  return !cspwire::UnmarshalExact(request.Payload, out);
}

base::Error challengeRow(const ServiceRequest& r) {
  ChallengeRequest payload;
  return exact(r, payload) && !payload.Validate() ? base::Error() : ErrChallengePayload;
}

base::Error commitRow(const ServiceRequest& r) {
  SignedClaim claim;
  return exact(r, claim) && !VerifyClaim(r.Audience, claim) ? base::Error() : ErrCommitPayload;
}

base::Error lookupRow(const ServiceRequest& r) {
  SignedLookup lookup;
  return exact(r, lookup) && !VerifyLookup(r.Audience, lookup) ? base::Error() : ErrLookupPayload;
}

base::Error joinLookupRow(const ServiceRequest& r) {
  auto decoded = cspidentity::DecodeJoinBindingLookupRequest(r.Payload);
  return decoded && decoded->Request.RegistryAudience == r.Audience ? base::Error()
                                                                    : ErrJoinLookupPayload;
}

base::Error mediaTransportRow(const ServiceRequest& r) {
  mediaTransportRequest payload;
  return exact(r, payload) && payload.Domain == kMediaTransportRequestDomain
             ? base::Error()
             : ErrMediaTransportPayload;
}

base::Error rendezvousRow(const ServiceRequest& r) {
  return VerifyRendezvousProof(r.Payload, r.Audience) ? base::Error() : ErrRendezvousPayload;
}

base::Error mobileRendezvousRow(const ServiceRequest& r) {
  return VerifyMobileRendezvousProof(r.Payload, r.Audience) ? base::Error()
                                                            : ErrMobileRendezvousPayload;
}

base::Error relayRecommendationRow(const ServiceRequest& r) {
  RelayRecommendationRequest payload;
  return exact(r, payload) && !payload.Validate() ? base::Error() : ErrRelayRecommendationPayload;
}

base::Error postJoinRow(const ServiceRequest& r) {
  return verifyPostJoinRequesterSignature(r.Payload, r.Audience) ? base::Error()
                                                                 : ErrPostJoinRendezvousPayload;
}

base::Error targetRouteLookupRow(const ServiceRequest& r) {
  return decodeTargetRouteLookup(r) ? base::Error() : ErrTargetRouteLookupPayload;
}

base::Error targetRoutePublicationRow(const ServiceRequest& r) {
  auto body = decodeTargetRoutePublication(r.Payload.view(), r.Audience);
  const bool mobile = r.Operation == kOpMobileTargetRoutePublish;
  return body && body->Route.MobileAdmission.has_value() == mobile
             ? base::Error()
             : ErrTargetRoutePublicationPayload;
}

base::Error mobileRouteResultCheck(base::ByteView result, std::string_view audience) {
  return validMobileRouteResult(result, audience) ? base::Error() : ErrMobileRouteResult;
}

}  // namespace

OperationChecks OperationChecks::WithPayloadCheck(std::string_view operation,
                                                  PayloadCheck check) const {
  OperationChecks copy = *this;
  copy.payload_.insert_or_assign(std::string(operation), std::move(check));
  return copy;
}

OperationChecks OperationChecks::WithMobileRouteResultCheck(ResultCheck check) const {
  OperationChecks copy = *this;
  copy.mobileRouteResult_ = std::move(check);
  return copy;
}

base::Error OperationChecks::CheckPayload(const ServiceRequest& request) const {
  // Time requests never take the prepared-request path, whatever a table says.
  if (request.Operation == kOpTimeReference) return ErrOperation;
  auto it = payload_.find(request.Operation);
  if (it == payload_.end() || !it->second) return ErrOperation;
  return it->second(request);
}

base::Error OperationChecks::CheckMobileRouteResult(base::ByteView result,
                                                    std::string_view audience) const {
  if (!mobileRouteResult_ || mobileRouteResult_(result, audience)) return ErrMobileRouteResult;
  return {};
}

const OperationChecks& DefaultOperationChecks() {
  static const OperationChecks checks =
      OperationChecks()
          .WithPayloadCheck(kOpChallenge, challengeRow)
          .WithPayloadCheck(kOpCommit, commitRow)
          .WithPayloadCheck(kOpLookup, lookupRow)
          .WithPayloadCheck(kOpJoinLookup, joinLookupRow)
          .WithPayloadCheck(kOpMediaTransport, mediaTransportRow)
          .WithPayloadCheck(kOpRendezvousTicket, rendezvousRow)
          .WithPayloadCheck(kOpMobileRendezvousTicket, mobileRendezvousRow)
          .WithPayloadCheck(kOpRelayRecommendation, relayRecommendationRow)
          .WithPayloadCheck(kOpPostJoinRendezvousTicket, postJoinRow)
          .WithPayloadCheck(kOpTargetRouteLookup, targetRouteLookupRow)
          .WithPayloadCheck(kOpMobileTargetRouteLookup, targetRouteLookupRow)
          .WithPayloadCheck(kOpTargetRoutePublish, targetRoutePublicationRow)
          .WithPayloadCheck(kOpMobileTargetRoutePublish, targetRoutePublicationRow)
          .WithPayloadCheck(
              kOpSecurityNodeTrust,
              SecurityNodeTrustPayloadCheck(cspconnectioninfo::ValidateFixedServiceAddress))
          .WithMobileRouteResultCheck(mobileRouteResultCheck);
  return checks;
}

base::Error ValidateOperationPayload(const ServiceRequest& request, const OperationChecks& checks) {
  if (auto err = request.Validate()) return err;
  return checks.CheckPayload(request);
}

OperationChecks::PayloadCheck SecurityNodeTrustPayloadCheck(FixedServiceAddressCheck addressCheck) {
  return [addressCheck = std::move(addressCheck)](const ServiceRequest& r) {
    SecurityNodeTrustRequest payload;
    return exact(r, payload) && !payload.Validate(addressCheck) ? base::Error()
                                                                : ErrSecurityNodeTrustPayload;
  };
}

}  // namespace cspregistryv2
