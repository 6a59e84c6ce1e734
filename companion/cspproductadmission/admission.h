// Partner release admission: before two programs of the product family work
// together, each checks the other's manufacturer-signed release statement
// against its own. Relays answer with an acknowledgement line carrying their
// statement, optionally bound to the relay registration by a signature:
//
//   plain line  "OK " <envelope, unpadded base64url> LF            (5 to 12288 bytes)
//   bound line  "OK " <envelope> " " <64-byte signature, b64url> LF (7 to 12416 bytes)
//
// Refusals of a partner are Rejection errors (a machine code and a human
// text; find them with base::As<Rejection>). An Admission is immutable and may
// be used from any task.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspproductrelease/release.h"

namespace cspproductadmission {

// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kRelayBindingLabel{"QS Relay product registration binding v1\0",
                                                     41};

inline constexpr std::string_view kCodeRemoteReleaseInvalid = "REMOTE_PRODUCT_RELEASE_INVALID";
inline constexpr std::string_view kCodePartnerNotSupported = "PARTNER_PRODUCT_NOT_SUPPORTED";
inline constexpr std::string_view kCodePartnerTooOld = "PARTNER_RELEASE_TOO_OLD";
inline constexpr std::string_view kCodeRelayProofInvalid = "RELAY_ADMISSION_PROOF_INVALID";

inline constexpr std::size_t kMaxRemoteEnvelope = 8192;
inline constexpr std::size_t kMaxAcknowledgementLine = 12288;
inline constexpr std::size_t kMaxBoundAcknowledgementLine = 12416;

inline const base::FixedError ErrAdmissionUnavailable{"product admission unavailable"};
inline const base::FixedError ErrManufacturerRoot{"manufacturer root rejected"};
inline const base::FixedError ErrAcknowledgementUnavailable{"product acknowledgement unavailable"};
inline const base::FixedError ErrAcknowledgement{"product acknowledgement rejected"};
inline const base::FixedError ErrBoundAcknowledgement{
    "bound Relay product acknowledgement rejected"};
inline const base::FixedError ErrRelayBinding{"Relay product binding rejected"};

class Rejection : public base::ErrorDetail {
 public:
  std::string Code;
  std::string RejectingProduct;
  std::string RejectedProduct;
  std::uint64_t MinimumRelease = 0;
  std::uint64_t ActualRelease = 0;

  // Per code: "<rejecting> does not support partner <rejected>",
  // "<rejecting> requires <rejected> release <min> or newer; received
  // <actual>", "Relay product admission proof rejected", and for every other
  // code "<rejected> product release could not be authenticated".
  std::string Message() const override;
};

// The text of a rejection, or "product admission rejected" for none.
std::string RejectionText(const Rejection* rejection);

class Admission {
 public:
  const std::string& LocalProduct() const { return local_.Product(); }

  // The local release envelope in unpadded base64url (what a partner checks
  // with VerifyRemote); empty without a local statement.
  std::string Envelope() const;

  // The plain acknowledgement line of the local statement. Errors:
  // ErrAcknowledgementUnavailable, ErrAcknowledgement (over 12288 bytes).
  base::Result<std::string> Acknowledgement() const;

  // The mutual check of a partner claiming `partnerProduct`, given its
  // envelope as unpadded base64url: a genuine statement of that product under
  // exactly one manufacturer key, acceptable to the local statement, and the
  // local release acceptable to it. Errors: Rejection.
  base::Error VerifyRemote(std::string_view envelopeText, std::string_view partnerProduct) const;
  // As VerifyRemote, for the raw envelope (1 to 8192 bytes).
  base::Error VerifyRemoteEnvelope(base::ByteView envelope, std::string_view partnerProduct) const;
  // As VerifyRemote, for the envelope inside a plain acknowledgement line.
  base::Error VerifyAcknowledgement(std::string_view line, std::string_view partnerProduct) const;

  // A relay's plain acknowledgement: a genuine "qs-relay" statement the local
  // statement accepts (the relay's own minimums are not applied). Errors:
  // Rejection.
  base::Error VerifyRelayAcknowledgement(std::string_view line) const;

  // A bound relay acknowledgement: the line's shape, partner "qs-relay", the
  // relay check, and the relay's signature by `relayKey` over the relay
  // binding of the envelope and `registrationDigest`. Errors: Rejection, or
  // ErrRelayBinding (an all-zero registration digest).
  base::Error VerifyBoundRelayAcknowledgement(std::string_view line,
                                              std::string_view partnerProduct,
                                              base::ByteView registrationDigest,
                                              base::ByteView relayKey) const;

  // Relay side (local product "qs-relay"): the plain line carrying a relay
  // node's verified envelope; an endpoint's verified statement; the products
  // of a media session (target "qs-companion" or "qs-mobile", a controller
  // other than the target), checked both ways and against the relay.
  base::Result<std::string> RelayNodeAcknowledgement(base::ByteView envelope) const;
  base::Result<cspproductrelease::Verified> AccountEndpointRelease(base::ByteView envelope) const;
  base::Error VerifyMediaSessionProducts(base::ByteView targetEnvelope,
                                         std::string_view targetProduct,
                                         base::ByteView controllerEnvelope,
                                         std::string_view controllerProduct) const;

  // Controller side (local product "qs-link", "qs-mobile" or "qs-desktop"): the
  // statement of a phone acting as an endpoint.
  base::Result<cspproductrelease::Verified> MobileRendezvousEndpointRelease(
      base::ByteView envelope) const;

 private:
  friend base::Result<Admission> New(const cspproductrelease::Verified& local,
                                     std::span<const base::Bytes> manufacturerKeys);
  Admission(cspproductrelease::Verified local, std::vector<base::Bytes> keys)
      : local_(std::move(local)), keys_(std::move(keys)) {}

  base::Error invalidRemoteRelease(std::string_view rejectedProduct) const;
  base::Result<cspproductrelease::Verified> verifyManufacturerEnvelope(
      base::ByteView envelope, std::string_view product) const;
  base::Result<cspproductrelease::Verified> verifySignedRemote(
      std::string_view envelopeText, std::string_view partnerProduct) const;
  base::Error verifyRelayRemote(std::string_view envelopeText) const;

  cspproductrelease::Verified local_;
  std::vector<base::Bytes> keys_;
};

// An Admission for the local statement and the manufacturer keys (copied).
// Errors: ErrAdmissionUnavailable (no product, release 0, no keys),
// ErrManufacturerRoot (a key that is not 32 bytes).
base::Result<Admission> New(const cspproductrelease::Verified& local,
                            std::span<const base::Bytes> manufacturerKeys);

// The envelope text of a plain acknowledgement line (not decoded). Errors:
// ErrAcknowledgement.
base::Result<std::string> AcknowledgementEnvelope(std::string_view line);

// SHA-256(kRelayBindingLabel ‖ registrationDigest ‖ SHA-256(envelope)) for the
// envelope given as unpadded base64url (1 to 8192 bytes). Errors:
// ErrRelayBinding, also for an all-zero registration digest.
base::Result<std::array<std::uint8_t, 32>> relayAcknowledgementBinding(
    std::string_view envelopeText, base::ByteView registrationDigest);

}  // namespace cspproductadmission
