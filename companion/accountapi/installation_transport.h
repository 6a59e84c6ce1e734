// The installation transport: posts the signed installation envelopes
// (accountnative::EncodeInstallationRequest) to the account service's
// anonymous endpoints and checks the replies. It sends no token, the
// envelope's two signatures authenticate the request, but it sends nothing
// without authenticated account time, and an answer that arrives after that
// time was lost is refused whatever it says.
//
// Two users:
//   - the companion's own installation service grant, through the
//     installation target transport (installation_target.h);
//   - controllers that are not signed in: InstallationAdmission ties every
//     admission request ("service-grant", "reserve", "commit") to the
//     client's signed-out confirmation, and hands out the plain transport for
//     "renew" and "release".
//
//   auto admission = InstallationAdmission(client, ctx, captured->signedOut);
//   auto reply = admission->Post(ctx, "reserve", id, envelope);   // reply->Runtime
//   auto plain = admission->Maintenance();
//   auto renewed = plain->Post(ctx, "renew", otherID, renewEnvelope);
//
// An admission request runs under a context that the end of the signed-out
// confirmation cancels, and the confirmation is checked again once the answer
// is in: a sign-in during the request ends it with an error, never a reply.
//
// State: none that changes. The transports are values; several requests may
// run at once, each with its own 30-second limit and buffers, and every copy
// of an envelope, payload or answer is zeroed before a call returns. The
// currency checks take the client's owner lock (inside
// WithCurrentConnection); the request itself runs outside it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountapi/connection_selection.h"
#include "companion/accountapi/customer_runtime.h"

namespace accountapi {

// The longest service grant an installation reply carries.
inline constexpr std::size_t kMaxInstallationGrant = 8192;

// A checked 200 reply of an installation request.
struct InstallationReply {
  std::string Grant;                              // "service-grant"
  std::shared_ptr<CustomerRuntimeReply> Runtime;  // the runtime operations
};
void PrintTo(const InstallationReply&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const InstallationReply&);

// customerRuntimeStatus, then the installation's own words, each for exactly
// its status: 403 rights_changed_reconnect, no_consented_capability; 410
// session_duration_reached; 429 capacity_exhausted. A RuntimeStatusError, or
// ErrAuthenticationRejected.
base::Error installationStatus(int status, base::ByteView body);

// Whether `envelope` is the envelope of a request `operationID`: a strict
// object (at most 16384 bytes) of exactly the six envelope members, none
// null, "version" 1, a canonical unpadded base64url "payload" of at most
// 11000 bytes that is a strict JSON object whose "operation_id" is the JSON
// string `operationID`. Keys and signatures are left to the service.
bool installationEnvelopeFor(std::string_view operationID, base::ByteView envelope);

// The grant of a 200 "service-grant" reply: exactly {"version":1,
// "operation_id":<operationID>,"grant":<1 to 8192 of "!".."~">} (strict, at
// most 16384 bytes). ErrAuthenticationRejected otherwise.
base::Result<std::string> decodeInstallationGrant(std::string_view operationID,
                                                  base::ByteView body);

class InstallationTransport {
 public:
  InstallationTransport() = default;
  explicit InstallationTransport(anonymousEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  // Posts `envelope` of `operation` (one of the five installation
  // operations) to its anonymous path and checks the reply.
  // ErrAuthenticationRejected, nothing sent, unless the transport is set, ctx
  // has not ended, `operationID` is an operation identifier and the envelope
  // is 1 to 16384 bytes: a strict object of exactly the six envelope members,
  // none null, "version" 1, a canonical unpadded base64url "payload" of at
  // most 11000 bytes that is a strict JSON object whose "operation_id" is
  // `operationID` (the signatures are the service's to check).
  // Then postWithoutAuthorisation's errors; for a status other than 200
  // installationStatus; for "service-grant" ErrAuthenticationRejected unless
  // the body is exactly {"version":1,"operation_id":<the id>,"grant":<1 to
  // 8192 of "!".."~">}; for the runtime operations decodeCustomerRuntimeReply's.
  base::Result<InstallationReply> post(const base::Context& ctx, std::string_view operation,
                                       std::string_view operationID, base::ByteView envelope) const;

  // post for "renew" and "release" only; any other operation
  // ErrAuthenticationRejected.
  base::Result<InstallationReply> Post(const base::Context& ctx, std::string_view operation,
                                       std::string_view operationID, base::ByteView envelope) const;

  bool present() const { return endpoint_.http != nullptr; }
  std::string String() const { return "Telvora installation transport [redacted]"; }

 private:
  anonymousEndpoint endpoint_;
};
void PrintTo(const InstallationTransport&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const InstallationTransport&);

// The transport of one signed-out confirmation, for the admission requests.
class InstallationAdmissionTransport {
 public:
  InstallationAdmissionTransport() = default;
  InstallationAdmissionTransport(std::shared_ptr<accountsignin::Client> client,
                                 std::shared_ptr<SignedOutSelection> selection,
                                 InstallationTransport transport)
      : client_(std::move(client)),
        selection_(std::move(selection)),
        transport_(std::move(transport)) {}

  // post of "service-grant", "reserve" or "commit" while the confirmation is
  // current: under a context that ends when the confirmation does, with
  // currency confirmed before and after. ErrContextChanged (missing parts,
  // another operation, the confirmation ended before or after); the currency
  // check's and post's errors unchanged (a request cut by the end of the
  // confirmation fails with one of them, never with a reply).
  base::Result<InstallationReply> Post(const base::Context& ctx, std::string_view operation,
                                       std::string_view operationID, base::ByteView envelope) const;

  // The inner transport, for "renew" and "release". ErrContextChanged when
  // the confirmation or the transport is missing.
  base::Result<InstallationTransport> Maintenance() const;

  std::string String() const { return "Telvora pending installation transport [redacted]"; }

 private:
  std::shared_ptr<accountsignin::Client> client_;
  std::shared_ptr<SignedOutSelection> selection_;
  InstallationTransport transport_;
};
void PrintTo(const InstallationAdmissionTransport&, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const InstallationAdmissionTransport&);

// The admission transport of `client` for its signed-out confirmation
// `selection`. ErrContextChanged without client, context or confirmation,
// for a confirmation of another client, without HTTP client or a clock with
// an authenticated time source, or
// for an origin that is not scheme and host only; then the currency check's
// error (the confirmation no longer current).
base::Result<InstallationAdmissionTransport> InstallationAdmission(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<SignedOutSelection>& selection);

}  // namespace accountapi
