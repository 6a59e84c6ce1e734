// The companion's authority over pending joins.
//
// A Manager accepts an agent's signed join intent and answers with a signed
// offer, then runs that offer's Noise step, the proof-of-possession binds and
// the key confirmations in a fixed order, takes the optional customer runtime
// policy and presentation frames, records the local user's decision on the
// short authentication string (SAS) and hands the join Transport over once,
// to the enrollment ("ENROLL") or to prepared reconciliation
// ("RECONCILE_PREPARED"). Each pending join is a session keyed by its 32-byte
// offer ID; live sessions are bounded, each lives at most 300 s (never past
// the intent's expiry) and its secrets are wiped whenever it ends.
//
// One join, as the join runtime drives it over one connection:
//
//   0x01 in  AcceptIntent                 0x02 out
//   0x10 in  ConsumeNoiseMessage1         0x11 out
//   0x20 in  VerifyAgentBind              0x20 out
//   0x20 in  VerifyAgentFinished          0x20 out
//   0x20 in  VerifyAgentReadyAck          (SAS and transcript hash for the prompt)
//   0x20 in  ConsumeRuntimePolicyFrame    when the summary announces a policy
//   0x20 in  ConsumePresentationFrame...  when it announces a presentation
//   local decision: ConfirmSASAndLocalY or ConfirmLocalYWithoutSASComparison
//   TakeEnrollmentContext (or TakeReconciliationContext)
//
// and AbortOffer when anything fails before the hand-over.
//
// A step called in the wrong state fails the session ("FAILED_CLOSED") and
// wipes it, except ConsumeNoiseMessage1, which only refuses, and the
// hand-over, which leaves it unchanged. A session already handed over belongs
// to its receiver: every step and decision on it is refused and leaves it in
// "OPAQUE_ENROLLING" or "RECONCILING_PREPARED", so it keeps counting against
// the pending limit and AbortOffer keeps refusing it. The hand-over also
// wipes the session's keys and join messages, which only the receiver needs
// from then on. Error texts carry no peer data.
//
// Any task may call any operation. Lock order: the manager lock, then one
// session lock; a step holds only its session's lock (and inside it the
// transport's). ValidateProductRelease runs before any lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspjoin/transport.h"
#include "companion/cspjoinflow/time.h"
#include "companion/csppresentation/package.h"

namespace cspjoinflow {

// ---- States -------------------------------------------------------------------

using State = std::string_view;
inline constexpr State kStateRendezvousPending = "RENDEZVOUS_PENDING";
inline constexpr State kStateNoiseConsumed = "NOISE_CONSUMED";
inline constexpr State kStateAgentBound = "AGENT_BOUND";
inline constexpr State kStateAgentFinished = "AGENT_FINISHED";
inline constexpr State kStateAwaitingSASAndLocalY = "AWAITING_SAS_AND_LOCAL_Y";
inline constexpr State kStateConsentConfirmed = "CONSENT_CONFIRMED_PENDING_ENROLMENT";
inline constexpr State kStateOpaqueEnrolling = "OPAQUE_ENROLLING";
inline constexpr State kStateReconcilingPrepared = "RECONCILING_PREPARED";
inline constexpr State kStateDenied = "DENIED";
inline constexpr State kStateExpired = "EXPIRED";
inline constexpr State kStateFailedClosed = "FAILED_CLOSED";

// The comparison text a display-only review reports; the runtime calls
// ConfirmLocalYWithoutSASComparison for it.
inline constexpr std::string_view kDisplayedWithoutHumanComparison =
    "displayed_without_human_comparison";

inline constexpr std::string_view kCustomerRuntimePolicyDomain =
    "Telvora Join customer runtime policy v1";

// ---- Errors -------------------------------------------------------------------

inline const base::FixedError ErrConfigRejected{"join manager configuration rejected"};
inline const base::FixedError ErrIntentUnavailable{"join intent unavailable"};
inline const base::FixedError ErrProductRelease{"join product release rejected"};
inline const base::FixedError ErrCustomerRuntimePolicyRequired{
    "join customer runtime policy required"};
inline const base::FixedError ErrManagerClosed{"join manager closed"};
inline const base::FixedError ErrOfferUnavailable{"join offer unavailable"};
inline const base::FixedError ErrOfferConsumed{"join offer already consumed"};
inline const base::FixedError ErrNoiseMessage1{"join Noise message 1 rejected"};
inline const base::FixedError ErrRekeyedTransport{"rekeyed Noise transport unavailable"};
inline const base::FixedError ErrAgentPoP{"join agent PoP rejected"};
inline const base::FixedError ErrCompanionPoPTransport{"join Companion PoP transport rejected"};
inline const base::FixedError ErrAgentFinished{"join agent finished rejected"};
inline const base::FixedError ErrCompanionReadyTransport{"join Companion ready transport rejected"};
inline const base::FixedError ErrAgentReadyAck{"join agent ready ack rejected"};
inline const base::FixedError ErrSASOrLocalConsent{"join SAS or local consent rejected"};
inline const base::FixedError ErrLocalConsentUnavailable{"join local consent unavailable"};
inline const base::FixedError ErrEnrollmentTransport{"join enrollment transport unavailable"};
inline const base::FixedError ErrReconciliationTransport{
    "join reconciliation transport unavailable"};
inline const base::FixedError ErrOwnershipTransferred{
    "join enrollment ownership already transferred"};
inline const base::FixedError ErrCustomerPolicyTransport{"join customer policy transport rejected"};
inline const base::FixedError ErrPresentationTransport{"join presentation transport rejected"};

// ---- Values -------------------------------------------------------------------

struct Config {
  cspidentity::Binding Companion;      // kind "companion", valid, RegisteredAtMS not 0
  base::SecretBytes CompanionPrivate;  // 64-byte Ed25519 key of Companion.IdentityKey
  base::Bytes BootGeneration;          // 16 bytes, not all zero
  int MaximumPending = 0;              // 1 to 64 live sessions
  bool AcceptNew = false;              // false: only repeats of known intents
  base::Random* Random = nullptr;      // null: the system's secure source
  // Checks the intent's AgentProductRelease when set.
  std::function<base::Error(base::ByteView)> ValidateProductRelease;
  bool RequireCustomerRuntimePolicy = false;  // "ENROLL" intents must declare version 1
};

// The accepted offer as shown to the local user and passed on.
struct OfferSummary {
  std::array<std::uint8_t, 32> OfferID{};
  cspidentity::PublicID AgentPublicID;
  std::string AgentDisplayName;
  std::array<std::uint8_t, 32> AgentFingerprint{};
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionDisplayName;
  std::array<std::uint8_t, 32> CompanionFingerprint{};
  std::array<std::uint8_t, 32> RequestedGrantDigest{};
  std::array<std::uint8_t, 32> EffectiveGrantDigest{};
  Time ExpiresAt;
  std::string Mode;
  bool HasPresentation = false;
  std::array<std::uint8_t, 32> PresentationSHA256{};
  bool HasCustomerRuntimePolicy = false;
};

struct AcceptedIntent {
  OfferSummary Summary;
  base::Bytes Offer;  // the payload of the KindJoinOffer frame
};

struct NoiseResult {
  base::Bytes Message2;  // 48 bytes, the KindJoinNoise2 payload
  std::array<std::uint8_t, 32> TranscriptHash{};
  std::string SAS;  // 8 characters
};

struct ReadyAck {
  std::string SAS;
  std::array<std::uint8_t, 32> TranscriptHash{};
};

struct PresentationProgress {
  csppresentation::Package Package;  // meaningful only when Complete
  bool Complete = false;
};

// What the next protocol needs; the receiver owns and closes the transport.
struct HandOver {
  std::unique_ptr<cspjoin::Transport> Transport;
  base::Bytes T0;
  std::array<std::uint8_t, 32> TranscriptHash{};
  base::SecretBytes AgentConfirmation;  // 32 bytes
  OfferSummary Offer;
};
struct CompanionEnrollmentContext : HandOver {};
struct CompanionReconciliationContext : HandOver {};
void PrintTo(const HandOver& h, std::ostream* os);  // "... [redacted]"
void PrintTo(const Config& c, std::ostream* os);

struct Session;

// ---- Manager ------------------------------------------------------------------

class Manager {
 public:
  // Checks the configuration in order (binding, kind, private key: 64 bytes
  // whose seed derives its public half, which is the binding's key; boot
  // generation, pending limit, registration time).
  // Errors: ErrConfigRejected.
  static base::Result<std::unique_ptr<Manager>> New(Config config);

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Accepts the signed intent (the KindJoinIntent payload) of the agent whose
  // binding the caller authenticated, for the 32-byte effective grant digest.
  // A byte-identical repeat of a pending intent gets the same offer bytes.
  // Errors: ErrIntentUnavailable (decoding, time, an all-zero grant digest,
  // skew of 120 s, realm, companion, agent binding, repeat, pending limit);
  // ErrProductRelease; ErrCustomerRuntimePolicyRequired; ErrManagerClosed; the
  // offer encoding's errors (also for a digest that is not 32 bytes) and T0's.
  // No session is created on error.
  base::Result<AcceptedIntent> AcceptIntent(base::ByteView encodedIntent,
                                            const cspidentity::Binding& agent,
                                            base::ByteView effectiveGrantDigest, Time now);

  // Runs the Noise step on message 1 (the KindJoinNoise1 payload).
  // Errors: the lookup errors; ErrOfferConsumed (not pending; no change);
  // ErrNoiseMessage1, ErrRekeyedTransport or the handshake's errors, which
  // fail the session.
  base::Result<NoiseResult> ConsumeNoiseMessage1(base::ByteView offerID, base::ByteView message1,
                                                 Time now);

  // Each takes one KindJoinTransport payload and returns the one to send back.
  // Errors: the lookup errors; ErrAgentPoP / ErrCompanionPoPTransport, and
  // ErrAgentFinished / ErrCompanionReadyTransport, which fail the session.
  base::Result<base::Bytes> VerifyAgentBind(base::ByteView offerID, base::ByteView payload,
                                            Time now);
  base::Result<base::Bytes> VerifyAgentFinished(base::ByteView offerID, base::ByteView payload,
                                                Time now);
  // Errors: the lookup errors; ErrAgentReadyAck (fails the session).
  base::Result<ReadyAck> VerifyAgentReadyAck(base::ByteView offerID, base::ByteView payload,
                                             Time now);

  // The customer runtime policy frame: returns its compact token.
  // Errors: the lookup errors; ErrCustomerPolicyTransport (fails the session).
  base::Result<std::string> ConsumeRuntimePolicyFrame(base::ByteView offerID,
                                                      base::ByteView payload, Time now);
  // One presentation fragment frame. Errors: the lookup errors;
  // ErrPresentationTransport (fails the session).
  base::Result<PresentationProgress> ConsumePresentationFrame(base::ByteView offerID,
                                                              base::ByteView payload, Time now);

  // The local decision. The SAS must equal the session's byte for byte and
  // the comparison text be 3 to 128 bytes; every announced policy and
  // presentation must have arrived. Errors: the lookup errors;
  // ErrSASOrLocalConsent / ErrLocalConsentUnavailable, which deny the session.
  base::Error ConfirmSASAndLocalY(base::ByteView offerID, std::string_view sas,
                                  std::string_view comparison, Time now);
  base::Error ConfirmLocalYWithoutSASComparison(base::ByteView offerID, Time now);

  // The hand-over, once. Errors: the lookup errors; ErrEnrollmentTransport /
  // ErrReconciliationTransport (wrong state or mode; no change).
  base::Result<CompanionEnrollmentContext> TakeEnrollmentContext(base::ByteView offerID, Time now);
  base::Result<CompanionReconciliationContext> TakeReconciliationContext(base::ByteView offerID,
                                                                         Time now);

  // Ends a join before its hand-over. Errors: ErrManagerClosed;
  // ErrOfferUnavailable (all-zero or unknown ID); ErrOwnershipTransferred.
  // Ended sessions are left as they are.
  base::Error AbortOffer(base::ByteView offerID);

  // The session's state and whether the session exists.
  std::pair<cspjoinflow::State, bool> State(base::ByteView offerID);

  // Fails and wipes every session, forgets them all and refuses every later
  // call. Idempotent.
  void Close();

 private:
  Manager(Config config, base::crypto::Ed25519SigningKey signer);

  base::Result<std::shared_ptr<Session>> session(base::ByteView offerID, Time now);
  void expireLocked(Time now);
  int activeCountLocked();
  // Shared by the two hand-over operations.
  base::Result<HandOver> TakeHandOver(base::ByteView offerID, Time now, std::string_view mode,
                                      cspjoinflow::State next, const base::Error& refusal);

  std::mutex mu_;
  bool closed_ = false;
  Config config_;  // its CompanionPrivate is emptied: signer_ holds the key
  // The companion's key, checked once here: it signs every offer and bind.
  const base::crypto::Ed25519SigningKey signer_;
  // The companion's public ID as intents carry it, formatted once.
  const std::string companionWireID_;
  base::Random* random_;
  std::map<std::array<std::uint8_t, 32>, std::shared_ptr<Session>> sessions_;
  std::map<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> intents_;
};

// True when `ms` is not negative as int64 and now - ms lies in [-120 s, +120 s].
bool withinClockSkew(std::uint64_t ms, Time now);

}  // namespace cspjoinflow
