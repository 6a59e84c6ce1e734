// maintenanceContinuationStore: the runtime's single in-memory authority over
// bounded maintenance continuations, the handover of an agent's maintenance
// session from the phone (the source) onto a direct pairing with this
// companion, never granting more time or actions than the source still had.
//
// States of one continuation, told by its flags (all under the store's lock):
//   prepared  in intents, neither reserved nor retired      (prepare)
//   reserved  reserved, held in sources                      (reserve)
//   bound     reserved, attachment set, held in attachments  (bindAttachment)
//   adopted   adopted, state set                             (the Login host's adoption)
//   retired   terminal; the entry stays in intents
// A tombstone (an intent aborted before it was prepared) is a terminal entry
// of its own. A continuation is also dead once its owner context ends, its
// limit runs out, its source expiry passes or its publication stops being
// current; every operation that checks these refuses it.
//
// Bounds: intents plus tombstones never exceed kMaxMaintenanceIntents over
// the store's life (retired ones keep their places). Nothing is written to
// disk.
//
// Failures: every refusal is ErrMaintenanceContinuationUnavailable (or a false
// answer); no operation reports which check failed, and a refused operation
// changes nothing (claim may only shorten the continuation's limit).
//
// Concurrency: any task may call. The store's lock is held while a
// publication's `current` runs, so the lock order is: the store's lock before
// the package's connection lock and before the registry trust store's lock.
// It is never held across the source claimant: claim drops it and checks
// everything again afterwards. The action policy state's liveness function
// takes the store's lock, so it is never called with that lock held.
//
//   maintenanceContinuationStore store;            // the runtime's continuations
//   store.installClaimant(claimant);               // by the mobile product
//   auto digest = store.prepare(now, owner, request, requestDigest, companion, publication);
//   auto r = store.reserve(intent, now, active, agent);      // the Join admission
//   store.claim(ctx, r.continuation, "enrollment", "");
//   store.bindAttachment(r.continuation, attachment, consent);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspactionpolicy/policy.h"
#include "companion/cspsessionhosts/maintenance_continuation_error.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspwire/join.h"

namespace attachsupervisor {
struct CommittedApplicationBinding;
}  // namespace attachsupervisor

namespace cspapplicationlink {
class ActionPolicy;
}  // namespace cspapplicationlink

namespace continuous {
class Clock;
}  // namespace continuous

namespace cspcompanionrecords {
struct activeProductConnection;
}  // namespace cspcompanionrecords

namespace cspcontinuous {
class Limit;
}  // namespace cspcontinuous

namespace cspidentity {
struct Binding;
}  // namespace cspidentity

namespace cspsessionhosts {

using maintenanceDigest = std::array<std::uint8_t, 32>;

// The local confirmation of a continued attachment's actions: the type of
// cspapplicationlink::LocalActionConfirmation (maintenance_adoption.cpp
// checks that they are the same), spelled out here so that the store does not
// need the application link's action policy.
using maintenanceActionConfirmation = std::function<base::Result<cspactionpolicy::Choice>(
    const base::Context& ctx, const cspactionpolicy::LocalActionPrompt& prompt)>;

inline constexpr std::size_t kMaxMaintenanceIntents = 128;
inline constexpr std::size_t kMaxSignedIntentText = 12288;
inline constexpr base::Duration kMaintenanceClaimWindow = std::chrono::seconds(30);
inline constexpr base::Duration kMaxMaintenanceSourceRemaining = std::chrono::hours(8);

// Canonical text forms of the owner messages and the claim record.
// 64 lower-case hexadecimal characters of 32 bytes that are not all zero.
std::optional<maintenanceDigest> decodeContinuationDigest(std::string_view text);
// 32 lower-case hexadecimal characters.
bool canonicalContinuationGeneration(std::string_view text);
// Unpadded base64url of exactly 32 bytes that re-encodes to the same text.
bool canonicalContinuationToken(std::string_view text);
// "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$".
bool continuationSessionID(std::string_view text);

struct maintenanceSourceKey {
  std::string session;
  std::string generation;
  friend auto operator<=>(const maintenanceSourceKey&, const maintenanceSourceKey&) = default;
};

struct maintenanceAbortedAttempt {
  maintenanceSourceKey source;
  std::string attempt;
};

// The one product connection whose connection information the agent was
// given; `current` is true while that publication is still current.
struct maintenancePublicationBinding {
  std::shared_ptr<cspcompanionrecords::activeProductConnection> active;
  maintenanceDigest digest{};
  std::function<bool()> current;
};

// The claim record sent to the source, members in this order.
struct maintenanceSourceClaim {
  std::int64_t version = 1;
  std::string type = "maintenance_continuation_source_claim_v1";
  std::string sessionID;     // filled by the claimant
  std::string controlEpoch;  // filled by the claimant
  std::string claimID;       // a fresh token
  std::string sourceSessionID;
  std::string sourceGeneration;
  std::string handoverAttempt;
  std::string intentDigest;       // 64 lower-case hexadecimal characters
  std::string stage;              // "enrollment" or "adoption"
  std::string destinationDigest;  // empty for "enrollment"

  // The compact JSON object.
  std::string JSON() const;
};

// Asks the source to confirm one claim. It must answer a remaining time in
// (0, 8 h] only when the source confirmed this very claim. Runs on the
// claiming task, with no store lock held.
class maintenanceSourceClaimant {
 public:
  virtual ~maintenanceSourceClaimant() = default;
  virtual base::Result<base::Duration> claimSource(const base::Context& ctx,
                                                   const maintenanceSourceClaim& claim) = 0;
};

// The decoded prepare message of the phone owner.
struct maintenanceContinuationPrepareRequest {
  std::string handoverAttempt;
  std::string sourceSessionID;
  std::string sourceGeneration;
  std::int64_t sourceExpiryMS = 0;
  std::string signedIntent;          // unpadded base64url
  std::string connectionInfoSHA256;  // digest form
  base::Bytes policy;                // the action policy document
};

// The decoded abort message of the phone owner.
struct maintenanceContinuationAbortRequest {
  std::string handoverAttempt;
  std::string sourceSessionID;
  std::string sourceGeneration;
  std::string intentDigest;
};

// One continuation. Every field past the constant ones is guarded by the
// store's lock.
struct maintenanceContinuation {
  maintenanceDigest requestDigest{};
  maintenanceDigest intentDigest{};
  cspwire::JoinIntentBody intent;
  std::string sourceSession;
  std::string generation;
  std::string attempt;
  base::WallTime expires;
  cspactionpolicy::Snapshot policy;
  std::shared_ptr<cspcontinuous::Limit> limit;
  base::Context owner;
  bool reserved = false;
  bool retired = false;
  bool adopted = false;
  maintenancePublicationBinding publication;
  cspsupervisor::AttachmentID attachment{};
  cspsupervisor::EffectiveConsent consent;
  std::shared_ptr<cspactionpolicy::State> state;
  bool adopting = false;
  cspsupervisor::Hash32 consentHash{};
  std::array<std::uint8_t, 16> boot{};

  maintenanceSourceKey source() const { return {sourceSession, generation}; }
  // True when now is set and not before 1970, the owner has not ended, the
  // limit has time left, now is strictly before expires and, with
  // checkIntent, strictly before the intent's own expiry.
  bool live(base::WallTime now, bool checkIntent) const;
  // True when `agent` is a valid agent binding equal to the intent's agent.
  bool matchesAgent(const cspidentity::Binding& agent) const;
};

// What a direct LAN reservation found (no product connection).
struct maintenanceContinuationReservation {
  std::shared_ptr<maintenanceContinuation> continuation;  // never set here
  bool known = false;                                     // the store knows the intent
};

// What a reservation found: a reserved continuation, or none; matched tells
// whether the intent is one of the store's; error is the refusal.
struct maintenanceReservation {
  std::shared_ptr<maintenanceContinuation> continuation;
  bool matched = false;
  base::Error error;
};

class maintenanceContinuationStore {
 public:
  // Claims are timed on the system continuous clock.
  maintenanceContinuationStore();
  // Claims timed on `clock` (a test clock).
  explicit maintenanceContinuationStore(std::shared_ptr<continuous::Clock> clock);

  maintenanceContinuationStore(const maintenanceContinuationStore&) = delete;
  maintenanceContinuationStore& operator=(const maintenanceContinuationStore&) = delete;

  // The source claimant (the mobile product); none refuses every claim.
  void installClaimant(std::shared_ptr<maintenanceSourceClaimant> claimant);

  // Records an intent; the same request again yields the same digest.
  // The lifetime is the smaller of the source's remaining time and the
  // policy's "remaining_ms", on the store's clock.
  base::Result<maintenanceDigest> prepare(base::WallTime now, const base::Context& owner,
                                          const maintenanceContinuationPrepareRequest& request,
                                          const maintenanceDigest& requestDigest,
                                          const cspidentity::Binding& companion,
                                          const maintenancePublicationBinding& publication);
  // Withdraws a prepared intent, or records a tombstone for one not yet
  // prepared; a repeated abort answers true again.
  bool abortPrepared(const maintenanceContinuationAbortRequest& request);
  // Reserves the continuation of `intent` for a Join over `active`.
  maintenanceReservation reserve(
      base::ByteView intent, base::WallTime now,
      const std::shared_ptr<cspcompanionrecords::activeProductConnection>& active,
      const cspidentity::Binding& agent);
  // A Join without a product connection (direct LAN): never reserves; any
  // intent of the store's is known, so the caller refuses it.
  base::Result<maintenanceContinuationReservation> reserve(base::ByteView intent,
                                                           base::WallTime now,
                                                           const cspidentity::Binding& agent);
  // Gives a reservation back (retires it) unless adopted; true when retired now.
  bool abortReservation(const std::shared_ptr<maintenanceContinuation>& continuation);
  // Has the source confirm `stage` ("enrollment", or "adoption" with the
  // channel's destination digest) and shortens the limit to what the source
  // reports less the time the claim took.
  base::Error claim(const base::Context& ctx,
                    const std::shared_ptr<maintenanceContinuation>& continuation,
                    std::string_view stage, std::string_view destination);
  // Binds a reserved continuation to its new attachment.
  base::Error bindAttachment(const std::shared_ptr<maintenanceContinuation>& continuation,
                             const cspsupervisor::AttachmentID& attachment,
                             const cspsupervisor::EffectiveConsent& consent);
  // Retires every continuation that is not adopted (all once closed); a
  // retired reservation no longer holds its source.
  void retirePending();
  // Closes for good and retires every continuation, adopted ones included.
  void close();

  // The action policy of a committed channel of a continued attachment
  // (maintenance_adoption.cpp). None and no error when the attachment is not
  // a continuation. The first channel adopts the continuation after the
  // source confirmed an "adoption" claim naming this channel's destination
  // digest, and creates the live action policy state from the carried-over
  // document with an empty remembered record, so every confirmable action is
  // asked here; later channels of the same consent record and boot reuse the
  // state. A second channel while an adoption is in progress is refused, not
  // queued. Every refusal is ErrMaintenanceContinuationUnavailable.
  base::Result<std::shared_ptr<cspapplicationlink::ActionPolicy>> policyForBinding(
      const base::Context& ctx, const base::Context& policyCtx,
      std::function<base::WallTime()> clock, maintenanceActionConfirmation confirm,
      const attachsupervisor::CommittedApplicationBinding& binding);

  // The continuation bound to `attachment`, or none (for the Login host's
  // adoption and continued Login).
  std::shared_ptr<maintenanceContinuation> boundTo(const cspsupervisor::AttachmentID& attachment);

 private:
  friend class maintenanceAdoption;
  friend class maintenanceJoinAdmission;

  bool heldLocked(const std::shared_ptr<maintenanceContinuation>& c) const;
  bool sourceHoldsLocked(const std::shared_ptr<maintenanceContinuation>& c) const;

  const std::shared_ptr<continuous::Clock> clock_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<maintenanceDigest, std::shared_ptr<maintenanceContinuation>> intents_;
  std::map<std::string, maintenanceDigest> attempts_;
  std::map<maintenanceSourceKey, std::shared_ptr<maintenanceContinuation>> sources_;
  std::map<maintenanceDigest, maintenanceAbortedAttempt> aborted_;
  std::map<cspsupervisor::AttachmentID, std::shared_ptr<maintenanceContinuation>> attachments_;
  std::shared_ptr<maintenanceSourceClaimant> claimSource_;
};

}  // namespace cspsessionhosts
