// The enrollment state record: one per attachment and boot generation, from
// the prepared route set of a post-join enrollment (or the confirmed consent
// of a plain one) to the controller's acknowledgement of its receipt.
//
//   ROUTE_SET_PREPARED -> PRIMARY_ENDPOINT_WAITING ─┐   (post-join only)
//                                                   v
//   (none) -> CONSENT_CONFIRMED_PENDING_ENROLMENT -> AUTHORIZED_AWAITING_AGENT_ACK
//          -> AUTHORIZED_AWAITING_CHANNEL
//
// Stored under purpose "attachment_state", schema 1, identifier
// vaultRecordID("QS vault attachment enrollment state id v1", attachment ID,
// boot generation). Keys 1 to 13 are always written (a byte string that holds
// nothing yet as null); keys 14 to 19 only for a post-join enrollment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/null_when_empty.h"

namespace cspsupervisor {

inline constexpr std::string_view kStateRouteSetPrepared = "ROUTE_SET_PREPARED";
inline constexpr std::string_view kStatePrimaryEndpointWaiting = "PRIMARY_ENDPOINT_WAITING";
inline constexpr std::string_view kStateConsentConfirmed = "CONSENT_CONFIRMED_PENDING_ENROLMENT";
inline constexpr std::string_view kStateAwaitingAgentAck = "AUTHORIZED_AWAITING_AGENT_ACK";
inline constexpr std::string_view kStateAwaitingChannel = "AUTHORIZED_AWAITING_CHANNEL";

// The acknowledgement is accepted up to this long after the first commit.
inline constexpr std::int64_t kEnrollmentAckWindowMS = 300'000;

struct vaultEnrollmentState {
  using Blob = cspwire::NullWhenEmpty<base::Bytes>;

  std::string Domain;   // "QS attachment enrollment state v1"
  Blob AttachmentID;    // 32
  Blob BootGeneration;  // 16
  Blob EnrollmentID;
  Blob OfferID;
  std::string State;
  Blob ConsentRecordHash;  // 32
  Blob UploadHash;         // 32; zeros before the commit
  Blob ReceiptHash;        // 32; zeros before the commit
  std::uint64_t AckDeadlineMS = 0;
  Blob TranscriptHash;
  Blob RegistrationRequest;   // encoded request, once answered
  Blob RegistrationResponse;  // encoded response, once answered
  Blob RouteSet;
  Blob RouteSetSHA256;
  Blob EnrollmentContext;
  Blob PreparedBinding;
  Blob ArtifactAuthority;
  Blob WaitingObservation;

  // Keys 14 or 15 hold something: the enrollment runs over a route set.
  bool HasRouteSet() const { return !RouteSet.empty() || !RouteSetSHA256.empty(); }

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using R = vaultEnrollmentState;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::AttachmentID>(2), Field<&R::BootGeneration>(3),
        Field<&R::EnrollmentID>(4), Field<&R::OfferID>(5), Field<&R::State>(6),
        Field<&R::ConsentRecordHash>(7), Field<&R::UploadHash>(8), Field<&R::ReceiptHash>(9),
        Field<&R::AckDeadlineMS>(10), Field<&R::TranscriptHash>(11),
        Field<&R::RegistrationRequest>(12), Field<&R::RegistrationResponse>(13),
        Field<&R::RouteSet>(14, kOmitEmpty), Field<&R::RouteSetSHA256>(15, kOmitEmpty),
        Field<&R::EnrollmentContext>(16, kOmitEmpty), Field<&R::PreparedBinding>(17, kOmitEmpty),
        Field<&R::ArtifactAuthority>(18, kOmitEmpty),
        Field<&R::WaitingObservation>(19, kOmitEmpty));
  }
};

cspvault::RecordID enrollmentStateID(base::ByteView attachment, base::ByteView boot);

// A stored record of purpose "attachment_state" decoded exactly (the domain
// is the caller's to check). Errors: a bare error for another purpose, the
// decoder's.
base::Result<vaultEnrollmentState> decodeEnrollmentState(const cspvault::LoadedRecord& loaded);
// The same for a read that may have found nothing: a bare error when absent.
base::Result<vaultEnrollmentState> decodeEnrollmentState(
    const std::optional<cspvault::LoadedRecord>& stored);

}  // namespace cspsupervisor
