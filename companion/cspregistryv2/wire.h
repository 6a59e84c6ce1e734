// The registry service wire: one signed ServiceRequest per exchange, answered
// by one ServiceResponse whose registry-signed body is a ServiceResponseBody.
//
//   request   deterministic CBOR map, keys 1..13 (9..13 omitted when empty)
//   response  {1 Body, 2 Signature}; Signature is the registry's Ed25519
//             signature over kResponseSigningLabel ‖ Body, Body exactly as
//             carried
//
// Every function here is pure: it reads only its arguments. Limits are per
// operation (RequestLimits); a value equal to a limit is accepted. The
// per-operation payload check is a table (payload_checks.h); operations whose
// payload owners are not part of the program yet refuse every payload.
//
// Failures carry one fixed text per check and never peer data.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kRequestDomain = "QS public identity service request v2";
inline constexpr std::string_view kResponseDomain = "QS public identity service response v2";
// The response label followed by its zero byte: 39 bytes.
inline constexpr std::string_view kResponseSigningLabel{"QS public identity service response v2\0",
                                                        39};
inline constexpr std::uint64_t kWireVersion = 2;
inline constexpr std::uint64_t kMaxUnixMS = 9223372036854775807ull;  // 2^63 - 1
inline constexpr std::uint64_t kMaxRequestLifetimeMS = 30000;
inline constexpr std::uint64_t kReceiptSkewMS = 120000;
inline constexpr std::size_t kMaxParsedRequest = 34739;
inline constexpr std::size_t kMaxGrantBytes = 8192;
inline constexpr std::size_t kMaxEndpointReleaseBytes = 8192;
inline constexpr std::size_t kMaxOwnerBindingBytes = 1024;

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusUnavailable = "unavailable";

// Operation names.
inline constexpr std::string_view kOpChallenge = "challenge";
inline constexpr std::string_view kOpCommit = "commit";
inline constexpr std::string_view kOpLookup = "lookup";
inline constexpr std::string_view kOpJoinLookup = "join_lookup";
inline constexpr std::string_view kOpTimeReference = "time_reference";
inline constexpr std::string_view kOpMediaTransport = "media_transport";
inline constexpr std::string_view kOpRendezvousTicket = "rendezvous_ticket";
inline constexpr std::string_view kOpSecurityNodeTrust = "security_node_trust";
inline constexpr std::string_view kOpRelayRecommendation = "relay_recommendation";
inline constexpr std::string_view kOpTargetRoutePublish = "target_route_publish";
inline constexpr std::string_view kOpTargetRouteLookup = "target_route_lookup";
inline constexpr std::string_view kOpMobileRendezvousTicket = "mobile_rendezvous_ticket";
inline constexpr std::string_view kOpMobileTargetRoutePublish = "mobile_target_route_publish";
inline constexpr std::string_view kOpMobileTargetRouteLookup = "mobile_target_route_lookup";
inline constexpr std::string_view kOpPostJoinRendezvousTicket = "post_join_rendezvous_ticket";

inline const base::FixedError ErrServiceRequest{"Registry service request rejected"};
inline const base::FixedError ErrTimeRequest{"Registry time request rejected"};
inline const base::FixedError ErrAccountAuthorizationShape{
    "Registry account authorization shape rejected"};
inline const base::FixedError ErrChallengeOwnershipShape{
    "Registry challenge ownership shape rejected"};
inline const base::FixedError ErrServiceRequestSize{"Registry service request size rejected"};
inline const base::FixedError ErrServiceRequestReceipt{"Registry service request receipt rejected"};
inline const base::FixedError ErrRequestFramingLength{"Registry request framing length rejected"};
inline const base::FixedError ErrOperation{"Registry operation rejected"};
inline const base::FixedError ErrResponseRequestEncoder{
    "Registry service response request encoder rejected"};
inline const base::FixedError ErrServiceResponseBody{"Registry service response body rejected"};
inline const base::FixedError ErrMobileRouteResult{"Registry Mobile route result rejected"};
inline const base::FixedError ErrResponseEnvelope{"Registry response envelope rejected"};
inline const base::FixedError ErrResponseBody{"Registry response body rejected"};
inline const base::FixedError ErrResponseSignature{"Registry response signature rejected"};

// The size limits of one operation, in bytes.
struct RequestLimits {
  std::size_t payload;         // request Payload
  std::size_t encodedRequest;  // the whole encoded request
  std::size_t responseBody;    // response Body bytes
  std::size_t result;          // response body Result
};
RequestLimits LimitsFor(std::string_view operation);

// True for the 15 operation names above.
bool validOperation(std::string_view operation);

// A request may carry an account or installation grant, the endpoint's release
// statement and a proof in its payload: it overwrites its byte strings and
// grant texts with zeros when it goes away or is assigned over.
struct ServiceRequest {
  ServiceRequest() = default;
  ServiceRequest(const ServiceRequest&) = default;
  ServiceRequest(ServiceRequest&&) noexcept = default;
  ServiceRequest& operator=(const ServiceRequest& other);
  ServiceRequest& operator=(ServiceRequest&& other) noexcept;
  ~ServiceRequest();

  std::string Domain;                   // kRequestDomain
  std::uint64_t Version = 0;            // 2
  std::string Operation;                // an operation name
  std::string Audience;                 // the registry audience, a valid realm text
  base::NullableBytes RequestID;        // 32 fresh random bytes, not all zero
  base::NullableBytes Payload;          // the operation's payload, non-empty
  std::uint64_t IssuedAtMS = 0;         // Unix milliseconds
  std::uint64_t ExpiresAtMS = 0;        // after IssuedAtMS, at most 30000 ms later
  base::NullableBytes OwnerBinding;     // "challenge" only: canonical CBOR of a Binding
  base::NullableBytes OwnerSignature;   // with OwnerBinding: 64 bytes
  std::string AccountGrant;             // ticket operations: the account grant text
  base::NullableBytes EndpointRelease;  // with either grant: the endpoint's release statement
  std::string InstallationGrant;        // instead of AccountGrant

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using R = ServiceRequest;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Operation>(3),
        Field<&R::Audience>(4), Field<&R::RequestID>(5), Field<&R::Payload>(6),
        Field<&R::IssuedAtMS>(7), Field<&R::ExpiresAtMS>(8), Field<&R::OwnerBinding>(9, kOmitEmpty),
        Field<&R::OwnerSignature>(10, kOmitEmpty), Field<&R::AccountGrant>(11, kOmitEmpty),
        Field<&R::EndpointRelease>(12, kOmitEmpty), Field<&R::InstallationGrant>(13, kOmitEmpty));
  }
  friend bool operator==(const ServiceRequest&, const ServiceRequest&) = default;

  // The shape check with validOperation.
  base::Error Validate() const;
  // The shape check, then the receipt window at `nowMS`: IssuedAtMS at most
  // 120000 ms before or after it, ExpiresAtMS not before it, `nowMS` at most
  // 2^63 - 1. Every failure: ErrServiceRequestReceipt.
  base::Error ValidateReceipt(std::uint64_t nowMS) const;
  // The receipt window alone, for a request whose shape check has passed and
  // which has not changed since: ValidateReceipt without the shape check.
  base::Error ValidateReceiptWindow(std::uint64_t nowMS) const;

 private:
  void wipe();
};

// Requests are never printed with their fields.
void PrintTo(const ServiceRequest& request, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const ServiceRequest& request);

struct ServiceResponse {
  base::NullableBytes Body;       // canonical CBOR of a ServiceResponseBody, as signed
  base::NullableBytes Signature;  // 64 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&ServiceResponse::Body>(1),
                               Field<&ServiceResponse::Signature>(2));
  }
  friend bool operator==(const ServiceResponse&, const ServiceResponse&) = default;
};

struct ServiceResponseBody {
  std::string Domain;                 // kResponseDomain
  std::uint64_t Version = 0;          // 2
  std::string Operation;              // the request's
  std::string Status;                 // "ok" or "unavailable"
  std::string Audience;               // the request's
  base::NullableBytes RegistryKeyID;  // 32 bytes: the key that signed
  base::NullableBytes RequestSHA256;  // SHA-256 of the encoded request
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t ExpiresAtMS = 0;
  base::NullableBytes Result;  // non-empty with "ok", empty with "unavailable"

  using RequestEncoder = std::function<base::Result<base::Bytes>(const ServiceRequest&)>;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using B = ServiceResponseBody;
    return cspwire::CborRecord(
        Field<&B::Domain>(1), Field<&B::Version>(2), Field<&B::Operation>(3), Field<&B::Status>(4),
        Field<&B::Audience>(5), Field<&B::RegistryKeyID>(6), Field<&B::RequestSHA256>(7),
        Field<&B::IssuedAtMS>(8), Field<&B::ExpiresAtMS>(9), Field<&B::Result>(10));
  }
  friend bool operator==(const ServiceResponseBody&, const ServiceResponseBody&) = default;

  // validateWithRequest with EncodeRequest as the encoder.
  base::Error Validate(const ServiceRequest& request) const;
  // The response body check against `request`, whose encoding by `encoder`
  // the body's RequestSHA256 must name:
  //   ErrResponseRequestEncoder without an encoder; the encoder's own error;
  //   ErrServiceResponseBody for any field rule, the window rule (the body's
  //     validity inside the request's; for "time_reference" the time response
  //     check instead), a Result over the
  //     operation's limit, or a Status and Result that do not fit together;
  //   ErrMobileRouteResult when a Mobile route operation's "ok" Result fails
  //     its result check.
  base::Error validateWithRequest(const RequestEncoder& encoder,
                                  const ServiceRequest& request) const;
};

// The request shape check, stopping at the first failure: ErrServiceRequest
// (predicate absent or refusing the operation, any field rule),
// ErrTimeRequest (a "time_reference" request failing the time request check),
// ErrAccountAuthorizationShape, ErrChallengeOwnershipShape,
// ErrServiceRequestSize (encoding over the operation's limit, or failing).
base::Error validateWithOperation(const std::function<bool(std::string_view)>& predicate,
                                  const ServiceRequest& request);

// The shape check (its error unchanged), then the canonical encoding.
base::Result<base::Bytes> EncodeRequest(const ServiceRequest& request);

// Decodes a request of 1 to 34739 bytes exactly and runs the shape check.
// Errors: ErrRequestFramingLength for other lengths; the exact decoder's or
// the shape check's error unchanged.
base::Result<ServiceRequest> ParseRequest(base::ByteView data);

// The shape check (its error unchanged), then the payload check of the
// request's operation from the default table (payload_checks.h).
base::Error ValidateOperationPayload(const ServiceRequest& request);

// Verifies a signed response to `request`, in order: ErrResponseEnvelope
// (body empty or over the operation's limit, signature not 64 bytes, key id
// or public key not 32 bytes), ErrResponseBody (inexact body, body check
// failed, RegistryKeyID not the expected key id: all before any signature
// work), ErrResponseSignature. The signing input is wiped after use.
base::Result<ServiceResponseBody> verifyResponseWithRequest(
    base::ByteView body, base::ByteView signature, base::ByteView expectedKeyID,
    const ServiceRequest& request, base::ByteView registryPublicKey,
    const ServiceResponseBody::RequestEncoder& encoder);

}  // namespace cspregistryv2
