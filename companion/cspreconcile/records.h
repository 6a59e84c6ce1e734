// The records of the prepared enrollment reconciliation protocol.
//
// After an interrupted enrollment the agent holds prepared candidates it cannot
// settle alone. On its next join it sends one signed request listing up to 16
// candidate references, then one signed evidence message per reference carrying
// the whole candidate; the companion answers with one signed response giving
// each candidate's fate and snapshots of its credential head before and after
// settling them.
//
// Every record is a deterministic CBOR map decoded exactly, so an accepted input
// is the canonical encoding of what it decodes to. Signed wrappers are
// {1 Body, 2 Signature}: plain Ed25519 over the body bytes exactly as carried,
// with no label in front (the body's Domain and Kind name it). Times are Unix
// milliseconds. "nonzero 32" below means exactly 32 bytes, not all zero.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/envelope.h"

namespace cspreconcile {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kRequestDomain = "QS prepared reconciliation request v1";
inline constexpr std::string_view kRequestKind = "prepared_reconciliation_request";
inline constexpr std::string_view kEvidenceDomain = "QS prepared reconciliation evidence v1";
inline constexpr std::string_view kEvidenceKind = "prepared_reconciliation_evidence";
inline constexpr std::string_view kResponseDomain = "QS prepared reconciliation response v1";
inline constexpr std::string_view kResponseKind = "prepared_reconciliation_response";

inline constexpr std::string_view kStateActiveCommitted = "ACTIVE_COMMITTED";
inline constexpr std::string_view kStateDefinitelyNotApplied = "DEFINITELY_NOT_APPLIED";
inline constexpr std::string_view kStatePendingCleared = "PENDING_CLEARED";

inline constexpr std::size_t kMaxRequest = 8192;
inline constexpr std::size_t kMaxEvidence = 28672;
inline constexpr std::size_t kMaxCandidate = 24576;
inline constexpr std::size_t kMaxResponse = 32768;
inline constexpr std::size_t kMaxHead = 32768;
inline constexpr std::size_t kMaxReferences = 16;
inline constexpr std::size_t kMaxEnrollmentContext = 2048;
inline constexpr std::size_t kMaxPreparedBindingContext = 6144;
inline constexpr std::size_t kMaxRouteSet = 9216;
inline constexpr std::uint64_t kMaxWindowMS = 300000;
inline constexpr std::uint64_t kMaxIssuerAheadMS = 30000;
inline constexpr std::uint64_t kMaxGeneration = (std::uint64_t(1) << 63) - 1;

using SignedRequest = cspwire::Envelope;
using SignedCandidateEvidence = cspwire::Envelope;
using SignedResponse = cspwire::Envelope;

struct CandidateReference {
  base::NullableBytes Digest;                // nonzero 32: CandidateDigest of the candidate
  base::NullableBytes EnrollmentID;          // nonzero 32
  std::uint64_t CredentialGeneration = 0;    // 1..2^63-1
  base::NullableBytes CredentialIdentifier;  // nonzero 32
  base::NullableBytes LoginHandle;           // nonzero 32

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = CandidateReference;
    return cspwire::CborRecord(Field<&R::Digest>(1), Field<&R::EnrollmentID>(2),
                               Field<&R::CredentialGeneration>(3),
                               Field<&R::CredentialIdentifier>(4), Field<&R::LoginHandle>(5));
  }
  friend bool operator==(const CandidateReference&, const CandidateReference&) = default;
};

struct RequestBody {
  std::string Domain;                  // kRequestDomain
  std::uint64_t Version = 0;           // 1
  std::string Kind;                    // kRequestKind
  base::NullableBytes TranscriptHash;  // nonzero 32: the join this request runs in
  base::NullableBytes Challenge;       // nonzero 32
  std::uint64_t IssuedAtMS = 0;
  std::uint64_t DeadlineMS = 0;
  base::NullableBytes AgentFingerprint;        // nonzero 32
  base::NullableBytes CompanionFingerprint;    // nonzero 32
  std::vector<CandidateReference> Candidates;  // 1..16, canonical order, no duplicates

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = RequestBody;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Kind>(3),
                               Field<&R::TranscriptHash>(4), Field<&R::Challenge>(5),
                               Field<&R::IssuedAtMS>(6), Field<&R::DeadlineMS>(7),
                               Field<&R::AgentFingerprint>(8), Field<&R::CompanionFingerprint>(9),
                               Field<&R::Candidates>(10));
  }
  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

struct CandidateEvidenceBody {
  std::string Domain;                 // kEvidenceDomain
  std::uint64_t Version = 0;          // 1
  std::string Kind;                   // kEvidenceKind
  base::NullableBytes RequestSHA256;  // the request digest
  base::NullableBytes Candidate;      // the encoded Candidate, at most 24576 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = CandidateEvidenceBody;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Kind>(3),
                               Field<&R::RequestSHA256>(4), Field<&R::Candidate>(5));
  }
};

// One prepared enrollment candidate, whole.
struct Candidate {
  base::NullableBytes EnrollmentID;              // nonzero 32
  std::uint64_t CredentialGeneration = 0;        // 1..2^63-1
  base::NullableBytes CredentialIdentifier;      // nonzero 32
  base::NullableBytes LoginHandle;               // nonzero 32
  base::NullableBytes OfferID;                   // nonzero 32
  base::NullableBytes EnrollmentTranscriptHash;  // nonzero 32
  base::NullableBytes AttachmentID;              // nonzero 32
  base::NullableBytes BootGeneration;            // 16, not all zero
  std::uint64_t ServerSetupGeneration = 0;       // 1..2^63-1
  base::NullableBytes ServerSetupID;             // nonzero 32
  base::NullableBytes ClientCommitNonce;         // nonzero 32
  base::NullableBytes ConsentRecordHash;         // nonzero 32
  base::NullableBytes EffectiveGrantDigest;      // nonzero 32
  base::NullableBytes RegistrationRequestHash;   // 64, not all zero
  base::NullableBytes ResponseHash;              // 64, not all zero
  base::NullableBytes RegistrationRecordHash;    // 64, not all zero
  base::NullableBytes BindingRecordHash;         // nonzero 32
  base::NullableBytes UploadHash;                // nonzero 32
  base::NullableBytes PreparedRequestSHA256;     // nonzero 32
  base::NullableBytes PreparedUploadSHA256;      // nonzero 32
  base::NullableBytes EnrollmentContext;         // 1..2048: encoded post-join enrollment context
  base::NullableBytes PreparedBindingContext;    // 1..6144: encoded prepared binding context
  base::NullableBytes RouteSet;                  // 1..9216: encoded signed route set

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = Candidate;
    return cspwire::CborRecord(
        Field<&R::EnrollmentID>(1), Field<&R::CredentialGeneration>(2),
        Field<&R::CredentialIdentifier>(3), Field<&R::LoginHandle>(4), Field<&R::OfferID>(5),
        Field<&R::EnrollmentTranscriptHash>(6), Field<&R::AttachmentID>(7),
        Field<&R::BootGeneration>(8), Field<&R::ServerSetupGeneration>(9),
        Field<&R::ServerSetupID>(10), Field<&R::ClientCommitNonce>(11),
        Field<&R::ConsentRecordHash>(12), Field<&R::EffectiveGrantDigest>(13),
        Field<&R::RegistrationRequestHash>(14), Field<&R::ResponseHash>(15),
        Field<&R::RegistrationRecordHash>(16), Field<&R::BindingRecordHash>(17),
        Field<&R::UploadHash>(18), Field<&R::PreparedRequestSHA256>(19),
        Field<&R::PreparedUploadSHA256>(20), Field<&R::EnrollmentContext>(21),
        Field<&R::PreparedBindingContext>(22), Field<&R::RouteSet>(23));
  }
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A credential head as committed in the vault.
struct HeadSnapshot {
  base::NullableBytes Head;             // 1..32768: canonical encoding of a credential head
  std::uint64_t RecordGeneration = 0;   // 0 only before the first head record existed
  base::NullableBytes CommittedDigest;  // nonzero 32 exactly when RecordGeneration is not 0

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = HeadSnapshot;
    return cspwire::CborRecord(Field<&R::Head>(1), Field<&R::RecordGeneration>(2),
                               Field<&R::CommittedDigest>(3, cspwire::kOmitEmpty));
  }
};

// The credential head's graph as a response carries it. Unlike the head's
// Graph it omits keys 7 and 8 when empty and always writes key 10, so the two
// encodings of one graph differ; graphs are compared in this form. The empty
// graph of a terminal outcome is key 1 = 0 with keys 2 to 6, 9 and 10 null.
struct ActiveGraph {
  std::uint64_t Generation = 0;              // 1..2^63-1
  base::NullableBytes CredentialIdentifier;  // nonzero 32
  base::NullableBytes LoginHandle;           // nonzero 32
  base::NullableBytes EnrollmentID;          // nonzero 32
  base::NullableBytes AttachmentID;          // nonzero 32
  base::NullableBytes BootGeneration;        // 16, not all zero
  base::NullableBytes ConsentRecordID;       // absent or nonzero 32
  base::NullableBytes AuditRecordID;         // absent or nonzero 32
  base::NullableBytes BindingRecordHash;     // nonzero 32
  base::NullableBytes ChannelSlotID;         // nonzero 32
  base::NullableBytes RegistrationRecordID;  // absent or nonzero 32
  base::NullableBytes BindingRecordID;       // absent or nonzero 32
  base::NullableBytes ReceiptRecordID;       // absent or nonzero 32
  base::NullableBytes AttachmentStateID;     // absent or nonzero 32

  // The active-graph rules, then a copy of the 14 fields as a credential head
  // graph. "active reconciliation graph rejected".
  base::Result<cspcredentialhead::Graph> CredentialGraph() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using G = ActiveGraph;
    return cspwire::CborRecord(
        Field<&G::Generation>(1), Field<&G::CredentialIdentifier>(2), Field<&G::LoginHandle>(3),
        Field<&G::EnrollmentID>(4), Field<&G::AttachmentID>(5), Field<&G::BootGeneration>(6),
        Field<&G::ConsentRecordID>(7, kOmitEmpty), Field<&G::AuditRecordID>(8, kOmitEmpty),
        Field<&G::BindingRecordHash>(9), Field<&G::ChannelSlotID>(10),
        Field<&G::RegistrationRecordID>(11, kOmitEmpty), Field<&G::BindingRecordID>(12, kOmitEmpty),
        Field<&G::ReceiptRecordID>(13, kOmitEmpty), Field<&G::AttachmentStateID>(14, kOmitEmpty));
  }
  friend bool operator==(const ActiveGraph&, const ActiveGraph&) = default;
};

struct Outcome {
  base::NullableBytes CandidateDigest;  // the digest of the reference at the same position
  std::string State;                    // one of the three kState values
  ActiveGraph Active;                   // the empty graph unless ACTIVE_COMMITTED

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = Outcome;
    return cspwire::CborRecord(Field<&R::CandidateDigest>(1), Field<&R::State>(2),
                               Field<&R::Active>(3));
  }
};

struct ResponseBody {
  std::string Domain;                  // kResponseDomain
  std::uint64_t Version = 0;           // 1
  std::string Kind;                    // kResponseKind
  base::NullableBytes TranscriptHash;  // the request's
  base::NullableBytes Challenge;       // the request's
  base::NullableBytes RequestSHA256;   // the request digest
  HeadSnapshot HeadBefore;
  HeadSnapshot HeadAfter;
  std::uint64_t ClosedThrough = 0;           // the after head's ClosedThroughGeneration
  std::uint64_t IssuedAtMS = 0;              // the companion's time of signing
  std::uint64_t DeadlineMS = 0;              // the request's
  base::NullableBytes AgentFingerprint;      // the request's
  base::NullableBytes CompanionFingerprint;  // the request's
  std::vector<Outcome> Outcomes;             // one per reference, in request order

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = ResponseBody;
    return cspwire::CborRecord(
        Field<&R::Domain>(1), Field<&R::Version>(2), Field<&R::Kind>(3),
        Field<&R::TranscriptHash>(4), Field<&R::Challenge>(5), Field<&R::RequestSHA256>(6),
        Field<&R::HeadBefore>(7), Field<&R::HeadAfter>(8), Field<&R::ClosedThrough>(9),
        Field<&R::IssuedAtMS>(10), Field<&R::DeadlineMS>(11), Field<&R::AgentFingerprint>(12),
        Field<&R::CompanionFingerprint>(13), Field<&R::Outcomes>(14));
  }
};

}  // namespace cspreconcile
