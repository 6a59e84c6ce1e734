// Login messages: the proof-of-possession binds, the confirmations and the
// companion's reconciliation, ready and committed messages that travel inside
// the secure channel after KE3.
//
// Every message is a deterministic CBOR map beginning with Version 1, the login
// profile, the login suite, its Kind and the 64-byte transcript hash. Each
// confirmation MAC is
//   HMAC-SHA512(key, label ‖ 0x00 ‖ transcript hash ‖ SHA-512(earlier messages))
// over the exact bytes of every earlier message of the login, in order:
//   agent finished        AgentConfirmation      Ba, Bc
//   reconciliation        CompanionConfirmation  Ba, Bc, Fa, reconciliation body
//   companion ready       CompanionConfirmation  Ba, Bc, Fa, R, consent hash, grant digest
//   agent ack             AgentConfirmation      Ba, Bc, Fa, R, Y
//   companion committed   CompanionConfirmation  Ba, Bc, Fa, R, Y, Ka, committed body
// (Ba/Bc the agent and companion binds, Fa the agent finished message, R the
// reconciliation, Y the ready message, Ka the agent ack.)
//
// All functions are stateless. Expected MACs and digests are wiped after use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csplogin/keys.h"
#include "companion/cspwire/cbor.h"

namespace csplogin {

inline constexpr std::string_view kKindAgentBind = "agent_login_bind";
inline constexpr std::string_view kKindCompanionBind = "companion_login_bind";
inline constexpr std::string_view kKindAgentFinished = "agent_login_finished";
inline constexpr std::string_view kKindAgentAck = "agent_login_ack";
inline constexpr std::string_view kKindCompanionReady = "companion_login_ready";
inline constexpr std::string_view kKindReconciliation = "companion_reconciliation";
inline constexpr std::string_view kKindCommitted = "companion_login_committed";

inline constexpr std::string_view kPoPControllerLabel{"QS link_login_v1 PoP\0controller\0", 32};
inline constexpr std::string_view kPoPTargetLabel{"QS link_login_v1 PoP\0target\0", 28};
inline constexpr std::string_view kAgentFinishedLabel{"QS link_login_v1 agent finished\0", 32};
inline constexpr std::string_view kReconciliationLabel{"QS link_login_v1 reconciliation\0", 32};
inline constexpr std::string_view kCompanionReadyLabel{"QS link_login_v1 companion ready\0", 33};
inline constexpr std::string_view kAgentAckLabel{"QS link_login_v1 agent ack\0", 27};
inline constexpr std::string_view kCompanionCommittedLabel{"QS link_login_v1 companion committed\0",
                                                           37};

// Reconciliation statuses.
inline constexpr std::uint64_t kReconciliationNeutral = 0;
inline constexpr std::uint64_t kReconciliationCommitted = 1;
inline constexpr std::uint64_t kReconciliationStatus2 = 2;

inline constexpr std::size_t kMaxAuthorizedReceipt = 4096;
inline constexpr std::size_t kMaxStatus2Core = 1024;
inline constexpr std::size_t kMaxRetryRelease = 3072;
inline constexpr std::size_t kMaxRetryWaitingObservation = 1024;
inline constexpr std::size_t kMaxApplicationAdoptionTarget = 512;

struct BindMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes Signature;
  static constexpr auto CborFields() {
    using M = BindMessage;
    using cspwire::Field;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5),
                               Field<&M::Signature>(6));
  }
};

// Agent finished and agent ack.
struct FinishedMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes MAC;
  static constexpr auto CborFields() {
    using M = FinishedMessage;
    using cspwire::Field;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5), Field<&M::MAC>(6));
  }
};

struct ReadyMessage {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes ConsentRecordHash;
  base::NullableBytes EffectiveGrantDigest;
  base::NullableBytes MAC;
  static constexpr auto CborFields() {
    using M = ReadyMessage;
    using cspwire::Field;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5),
                               Field<&M::ConsentRecordHash>(6), Field<&M::EffectiveGrantDigest>(7),
                               Field<&M::MAC>(8));
  }
};

// Absent byte strings are CBOR null; the relay form of status 2 writes keys 7
// to 10 as empty byte strings instead.
struct ReconciliationBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  std::uint64_t Status = 0;
  base::NullableBytes EnrollmentID;             // absent or 32
  base::NullableBytes ClientCommitNonce;        // absent or 32
  base::NullableBytes ReceiptHash;              // absent or 32
  base::NullableBytes AuthorizedReceipt;        // at most 4096
  base::NullableBytes Status2Core;              // at most 1024
  base::NullableBytes RetryCapabilitySHA256;    // absent or 32
  base::NullableBytes RetryRelease;             // at most 3072
  base::NullableBytes RetryWaitingObservation;  // at most 1024
  bool DirectRetry = false;

  // The reconciliation rules against the expected transcript hash. Errors, in
  // order: "companion reconciliation body rejected" (literals, hash, status
  // above 2, length bounds); "committed reconciliation incomplete"; "neutral
  // reconciliation carries recovery data"; "status-2 reconciliation extension
  // incomplete"; "non-status-2 reconciliation carries retry data".
  base::Error Validate(base::ByteView expectedTranscriptHash) const;

  static constexpr auto CborFields() {
    using M = ReconciliationBody;
    using cspwire::Field;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5),
                               Field<&M::Status>(6), Field<&M::EnrollmentID>(7),
                               Field<&M::ClientCommitNonce>(8), Field<&M::ReceiptHash>(9),
                               Field<&M::AuthorizedReceipt>(10), Field<&M::Status2Core>(11),
                               Field<&M::RetryCapabilitySHA256>(12), Field<&M::RetryRelease>(13),
                               Field<&M::RetryWaitingObservation>(14), Field<&M::DirectRetry>(15));
  }
};

struct CommittedBody {
  std::uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  base::NullableBytes TranscriptHash;
  base::NullableBytes AttachmentID;
  base::NullableBytes ChannelSlotID;
  std::uint64_t ChannelGeneration = 0;
  base::NullableBytes ConsentRecordHash;
  base::NullableBytes EffectiveGrantDigest;
  base::NullableBytes ApplicationAdoptionTarget;        // 1..512, left out when empty
  base::NullableBytes ApplicationAdoptionTargetSHA256;  // 32, left out when empty
  static constexpr auto CborFields() {
    using M = CommittedBody;
    using cspwire::Field;
    return cspwire::CborRecord(Field<&M::Version>(1), Field<&M::Profile>(2), Field<&M::Suite>(3),
                               Field<&M::Kind>(4), Field<&M::TranscriptHash>(5),
                               Field<&M::AttachmentID>(6), Field<&M::ChannelSlotID>(7),
                               Field<&M::ChannelGeneration>(8), Field<&M::ConsentRecordHash>(9),
                               Field<&M::EffectiveGrantDigest>(10),
                               Field<&M::ApplicationAdoptionTarget>(11, cspwire::kOmitEmpty),
                               Field<&M::ApplicationAdoptionTargetSHA256>(12, cspwire::kOmitEmpty));
  }
};

// The wire form of the reconciliation and committed messages.
struct AuthenticatedBody {
  base::NullableBytes Body;  // the encoded ReconciliationBody or CommittedBody
  base::NullableBytes MAC;   // 64 bytes
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&AuthenticatedBody::Body>(1),
                               cspwire::Field<&AuthenticatedBody::MAC>(2));
  }
};

// ---- Binds ----------------------------------------------------------------------

// The bind of `role`: Ed25519 over the role's PoP label ‖ transcript hash.
// Errors: "bounded login PoP inputs required" (role not 0 or 1, hash or private
// key not 64 bytes); encoder errors.
base::Result<base::Bytes> EncodeBind(Role role, base::ByteView transcriptHash,
                                     base::ByteView privateKey);

// Errors: "bounded login PoP inputs required" (role, hash not 64, key not 32);
// "login PoP bind rejected" (not an exact bind of `role` for this transcript);
// "login PoP signature rejected".
base::Error VerifyBind(Role role, base::ByteView message, base::ByteView transcriptHash,
                       base::ByteView publicKey);

// ---- Companion side -------------------------------------------------------------

// Errors: "64-byte login confirmation inputs required"; "agent login finished
// rejected" (not an exact finished message for this transcript and MAC).
base::Error VerifyAgentFinished(base::ByteView agentConfirmation, base::ByteView message,
                                base::ByteView transcriptHash, base::ByteView ba,
                                base::ByteView bc);

// R for status 0 or 1; empty recovery inputs are written as absent. Errors:
// "status-2 reconciliation extension required" (status 2); the reconciliation
// rules; "reconciliation encoding rejected" (body over 6144 bytes);
// "64-byte login confirmation inputs required"; "reconciliation wrapper
// encoding rejected" (R over 6144 bytes).
base::Result<base::Bytes> EncodeReconciliation(
    base::ByteView companionConfirmation, base::ByteView transcriptHash, base::ByteView ba,
    base::ByteView bc, base::ByteView fa, std::uint64_t status, base::ByteView enrollmentID,
    base::ByteView clientCommitNonce, base::ByteView receiptHash, base::ByteView authorizedReceipt);

// R for status 2 in the direct form (DirectRetry true, no retry data). Size
// errors: "direct status-2 reconciliation encoding rejected" (body over 6144),
// "reconciliation wrapper encoding rejected" (R over 6144).
base::Result<base::Bytes> EncodeDirectStatus2Reconciliation(base::ByteView companionConfirmation,
                                                            base::ByteView transcriptHash,
                                                            base::ByteView ba, base::ByteView bc,
                                                            base::ByteView fa,
                                                            base::ByteView status2Core);

// R for status 2 in the relay form (keys 7 to 10 empty byte strings). Size
// errors: "status-2 reconciliation encoding rejected" (body over 9216),
// "reconciliation wrapper encoding rejected" (R over 10240).
base::Result<base::Bytes> EncodeStatus2Reconciliation(base::ByteView companionConfirmation,
                                                      base::ByteView transcriptHash,
                                                      base::ByteView ba, base::ByteView bc,
                                                      base::ByteView fa, base::ByteView status2Core,
                                                      base::ByteView retryCapabilitySHA256,
                                                      base::ByteView retryRelease,
                                                      base::ByteView retryWaitingObservation);

// Y. Errors: "ready grant binding required" (hashes not 32 bytes); MAC input
// errors; encoder errors.
base::Result<base::Bytes> EncodeCompanionReady(base::ByteView companionConfirmation,
                                               base::ByteView transcriptHash, base::ByteView ba,
                                               base::ByteView bc, base::ByteView fa,
                                               base::ByteView r, base::ByteView consentRecordHash,
                                               base::ByteView effectiveGrantDigest);

// Errors: MAC input errors; "agent login ack rejected".
base::Error VerifyAgentAck(base::ByteView agentConfirmation, base::ByteView message,
                           base::ByteView transcriptHash, base::ByteView ba, base::ByteView bc,
                           base::ByteView fa, base::ByteView r, base::ByteView y);

struct CommittedChannel {
  base::ByteView attachmentID;          // 32
  base::ByteView channelSlotID;         // 32
  std::uint64_t channelGeneration = 0;  // 1..2^63-1
  base::ByteView consentRecordHash;     // 32
  base::ByteView effectiveGrantDigest;  // 32
};

// The committed message without application fields. Errors: "committed channel
// binding rejected"; "committed body encoding rejected" (body over 2048 bytes);
// MAC input errors.
base::Result<base::Bytes> EncodeCompanionCommitted(base::ByteView companionConfirmation,
                                                   base::ByteView transcriptHash, base::ByteView ba,
                                                   base::ByteView bc, base::ByteView fa,
                                                   base::ByteView r, base::ByteView y,
                                                   base::ByteView ka,
                                                   const CommittedChannel& channel);

// As EncodeCompanionCommitted, with the application adoption target (1..512
// bytes) and its SHA-256 (32 bytes), both given or both empty; the digest is the
// caller's and is not recomputed.
base::Result<base::Bytes> EncodeCompanionCommittedWithApplication(
    base::ByteView companionConfirmation, base::ByteView transcriptHash, base::ByteView ba,
    base::ByteView bc, base::ByteView fa, base::ByteView r, base::ByteView y, base::ByteView ka,
    const CommittedChannel& channel, base::ByteView applicationAdoptionTarget,
    base::ByteView applicationAdoptionTargetSHA256);

// ---- Controller side ------------------------------------------------------------
// The companion never runs these; they are the controller's half of the same
// messages, for test controllers and tools.

// Fa. Errors: MAC input errors.
base::Result<base::Bytes> EncodeAgentFinished(base::ByteView agentConfirmation,
                                              base::ByteView transcriptHash, base::ByteView ba,
                                              base::ByteView bc);

// Ka. Errors: MAC input errors.
base::Result<base::Bytes> EncodeAgentAck(base::ByteView agentConfirmation,
                                         base::ByteView transcriptHash, base::ByteView ba,
                                         base::ByteView bc, base::ByteView fa, base::ByteView r,
                                         base::ByteView y);

// Checks R (exact wrapper and body, MAC, reconciliation rules) and returns its
// body. Errors: MAC input errors; "companion reconciliation rejected" (wrapper,
// body encoding or MAC); the reconciliation rules' errors.
base::Result<ReconciliationBody> VerifyReconciliation(base::ByteView companionConfirmation,
                                                      base::ByteView r,
                                                      base::ByteView transcriptHash,
                                                      base::ByteView ba, base::ByteView bc,
                                                      base::ByteView fa);

// Checks Y. Errors: MAC input errors; "companion login ready rejected".
base::Result<ReadyMessage> VerifyCompanionReady(base::ByteView companionConfirmation,
                                                base::ByteView y, base::ByteView transcriptHash,
                                                base::ByteView ba, base::ByteView bc,
                                                base::ByteView fa, base::ByteView r);

// Checks the committed message and returns its body. Errors: MAC input errors;
// "companion login committed rejected" (encoding, literals, field rules, a
// target whose digest is not its domain digest, or the MAC). The target's
// digest is the route authority's (csppostjoin), so this controller-side
// check depends on that package instead of keeping a second copy of it.
base::Result<CommittedBody> VerifyCompanionCommitted(base::ByteView companionConfirmation,
                                                     base::ByteView committed,
                                                     base::ByteView transcriptHash,
                                                     base::ByteView ba, base::ByteView bc,
                                                     base::ByteView fa, base::ByteView r,
                                                     base::ByteView y, base::ByteView ka);

}  // namespace csplogin
