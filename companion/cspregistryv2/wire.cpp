#include "companion/cspregistryv2/wire.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspregistryv2/payload_checks.h"
#include "companion/cspregistryv2/time_reference_wire.h"
#include "companion/cspregistryv2/wire_identity.h"
#include "companion/cspwire/envelope.h"

namespace cspregistryv2 {
namespace {

bool isMobileRoute(std::string_view operation) {
  return operation == kOpMobileTargetRoutePublish || operation == kOpMobileTargetRouteLookup;
}

bool isTicketOperation(std::string_view operation) {
  return operation == kOpRendezvousTicket || operation == kOpMobileRendezvousTicket;
}

base::Error fieldRules(const std::function<bool(std::string_view)>& predicate,
                       const ServiceRequest& r) {
  if (!predicate || r.Domain != kRequestDomain || r.Version != kWireVersion ||
      !predicate(r.Operation) || !validAudienceText(r.Audience) || r.RequestID.size() != 32 ||
      base::crypto::IsAllZero(r.RequestID) || r.Payload.empty() ||
      r.Payload.size() > LimitsFor(r.Operation).payload || r.IssuedAtMS > kMaxUnixMS ||
      r.ExpiresAtMS > kMaxUnixMS || r.ExpiresAtMS <= r.IssuedAtMS ||
      r.ExpiresAtMS - r.IssuedAtMS > kMaxRequestLifetimeMS)
    return ErrServiceRequest;
  return {};
}

base::Error grantShape(const ServiceRequest& r) {
  if (r.AccountGrant.empty() && r.InstallationGrant.empty() && r.EndpointRelease.empty()) return {};
  if (!isTicketOperation(r.Operation) || r.AccountGrant.empty() == r.InstallationGrant.empty() ||
      r.AccountGrant.size() > kMaxGrantBytes || r.InstallationGrant.size() > kMaxGrantBytes ||
      r.EndpointRelease.empty() || r.EndpointRelease.size() > kMaxEndpointReleaseBytes)
    return ErrAccountAuthorizationShape;
  return {};
}

base::Error ownerShape(const ServiceRequest& r) {
  if (r.OwnerBinding.empty() && r.OwnerSignature.empty()) return {};
  if (r.Operation != kOpChallenge || r.OwnerBinding.empty() ||
      r.OwnerBinding.size() > kMaxOwnerBindingBytes || r.OwnerSignature.size() != 64)
    return ErrChallengeOwnershipShape;
  return {};
}

bool windowInside(const ServiceRequest& request, const ServiceResponseBody& body) {
  if (request.Operation == kOpTimeReference) return !validateTimeReferenceResponse(request, body);
  return request.IssuedAtMS <= body.IssuedAtMS && body.ExpiresAtMS <= request.ExpiresAtMS;
}

}  // namespace

RequestLimits LimitsFor(std::string_view operation) {
  if (operation == kOpMobileTargetRoutePublish) return {21940, 22245, 26131, 25762};
  if (operation == kOpMobileTargetRouteLookup) return {12288, 22245, 26131, 25762};
  if (operation == kOpMobileRendezvousTicket) return {18033, 34739, 6144, 6144};
  return {12288, 16384, 6144, 6144};
}

bool validOperation(std::string_view operation) {
  for (std::string_view name :
       {kOpChallenge, kOpCommit, kOpLookup, kOpJoinLookup, kOpTimeReference, kOpMediaTransport,
        kOpRendezvousTicket, kOpSecurityNodeTrust, kOpRelayRecommendation, kOpTargetRoutePublish,
        kOpTargetRouteLookup, kOpMobileRendezvousTicket, kOpMobileTargetRoutePublish,
        kOpMobileTargetRouteLookup, kOpPostJoinRendezvousTicket})
    if (operation == name) return true;
  return false;
}

base::Error validateWithOperation(const std::function<bool(std::string_view)>& predicate,
                                  const ServiceRequest& request) {
  if (auto err = fieldRules(predicate, request)) return err;
  if (request.Operation == kOpTimeReference && validateTimeReferenceRequest(request))
    return ErrTimeRequest;
  if (auto err = grantShape(request)) return err;
  if (auto err = ownerShape(request)) return err;
  auto encoded = cspwire::Marshal(request);
  if (!encoded) return ErrServiceRequestSize;
  const std::size_t size = encoded->size();
  base::Wipe(*encoded);  // it holds the grants and the release
  if (size == 0 || size > LimitsFor(request.Operation).encodedRequest) return ErrServiceRequestSize;
  return {};
}

void ServiceRequest::wipe() {
  for (base::NullableBytes* b :
       {&RequestID, &Payload, &OwnerBinding, &OwnerSignature, &EndpointRelease})
    if (!b->IsNull()) base::Wipe(b->mutable_bytes());
  for (std::string* s : {&AccountGrant, &InstallationGrant})
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s->data()), s->size()));
}

ServiceRequest::~ServiceRequest() { wipe(); }

ServiceRequest& ServiceRequest::operator=(const ServiceRequest& other) {
  if (this != &other) *this = ServiceRequest(other);
  return *this;
}

ServiceRequest& ServiceRequest::operator=(ServiceRequest&& other) noexcept {
  if (this == &other) return *this;
  wipe();
  Domain = std::move(other.Domain);
  Version = other.Version;
  Operation = std::move(other.Operation);
  Audience = std::move(other.Audience);
  RequestID = std::move(other.RequestID);
  Payload = std::move(other.Payload);
  IssuedAtMS = other.IssuedAtMS;
  ExpiresAtMS = other.ExpiresAtMS;
  OwnerBinding = std::move(other.OwnerBinding);
  OwnerSignature = std::move(other.OwnerSignature);
  AccountGrant = std::move(other.AccountGrant);
  EndpointRelease = std::move(other.EndpointRelease);
  InstallationGrant = std::move(other.InstallationGrant);
  return *this;
}

base::Error ServiceRequest::Validate() const {
  return validateWithOperation(validOperation, *this);
}

base::Error ServiceRequest::ValidateReceipt(std::uint64_t nowMS) const {
  if (Validate()) return ErrServiceRequestReceipt;
  return ValidateReceiptWindow(nowMS);
}

base::Error ServiceRequest::ValidateReceiptWindow(std::uint64_t nowMS) const {
  if (nowMS > kMaxUnixMS) return ErrServiceRequestReceipt;
  std::uint64_t skew = IssuedAtMS > nowMS ? IssuedAtMS - nowMS : nowMS - IssuedAtMS;
  if (skew > kReceiptSkewMS || ExpiresAtMS < nowMS) return ErrServiceRequestReceipt;
  return {};
}

void PrintTo(const ServiceRequest&, std::ostream* os) {
  *os << "Telvora Registry request [redacted]";
}
std::ostream& operator<<(std::ostream& os, const ServiceRequest& request) {
  PrintTo(request, &os);
  return os;
}

base::Result<base::Bytes> EncodeRequest(const ServiceRequest& request) {
  if (auto err = request.Validate()) return base::Fail(err);
  return cspwire::Marshal(request);
}

base::Result<ServiceRequest> ParseRequest(base::ByteView data) {
  if (data.empty() || data.size() > kMaxParsedRequest) return base::Fail(ErrRequestFramingLength);
  ServiceRequest request;
  if (auto err = cspwire::UnmarshalExact(data, request)) return base::Fail(err);
  if (auto err = request.Validate()) return base::Fail(err);
  return request;
}

base::Error ValidateOperationPayload(const ServiceRequest& request) {
  return ValidateOperationPayload(request, DefaultOperationChecks());
}

base::Error ServiceResponseBody::Validate(const ServiceRequest& request) const {
  return validateWithRequest(EncodeRequest, request);
}

base::Error ServiceResponseBody::validateWithRequest(const RequestEncoder& encoder,
                                                     const ServiceRequest& request) const {
  if (!encoder) return ErrResponseRequestEncoder;
  auto encoded = encoder(request);
  if (!encoded) return encoded.error();
  auto digest = base::crypto::Sha256(*encoded);
  base::Wipe(*encoded);  // it holds the grants and the release
  if (Domain != kResponseDomain || Version != kWireVersion || Operation != request.Operation ||
      (Status != kStatusOK && Status != kStatusUnavailable) || Audience != request.Audience ||
      RegistryKeyID.size() != 32 || RequestSHA256.size() != 32 ||
      !base::crypto::ConstantTimeEqual(RequestSHA256, digest) || IssuedAtMS > kMaxUnixMS ||
      ExpiresAtMS > kMaxUnixMS || ExpiresAtMS <= IssuedAtMS ||
      ExpiresAtMS - IssuedAtMS > kMaxRequestLifetimeMS ||
      Result.size() > LimitsFor(request.Operation).result)
    return ErrServiceResponseBody;
  if (!windowInside(request, *this)) return ErrServiceResponseBody;
  if ((Status == kStatusUnavailable) != Result.empty()) return ErrServiceResponseBody;
  if (isMobileRoute(request.Operation) && Status == kStatusOK)
    return DefaultOperationChecks().CheckMobileRouteResult(Result, request.Audience);
  return {};
}

base::Result<ServiceResponseBody> verifyResponseWithRequest(
    base::ByteView body, base::ByteView signature, base::ByteView expectedKeyID,
    const ServiceRequest& request, base::ByteView registryPublicKey,
    const ServiceResponseBody::RequestEncoder& encoder) {
  if (body.empty() || body.size() > LimitsFor(request.Operation).responseBody ||
      signature.size() != 64 || expectedKeyID.size() != 32 || registryPublicKey.size() != 32)
    return base::Fail(ErrResponseEnvelope);
  ServiceResponseBody decoded;
  if (cspwire::UnmarshalExact(body, decoded) || decoded.validateWithRequest(encoder, request) ||
      !base::crypto::ConstantTimeEqual(decoded.RegistryKeyID, expectedKeyID))
    return base::Fail(ErrResponseBody);
  if (!cspwire::verifyLabelled(registryPublicKey, kResponseSigningLabel, body, signature))
    return base::Fail(ErrResponseSignature);
  return decoded;
}

}  // namespace cspregistryv2
