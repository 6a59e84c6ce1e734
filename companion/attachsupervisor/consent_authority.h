// The local consent authority: turns the local person's answer to a pending
// attachment into durable evidence before the attachment may act on it.
//
// For an attachment awaiting its local Y, the authority checks the grant the
// local consent step produced (a ConsentRequest), builds the ConsentRecord
// that binds it to the attachment, its boot, the controller, the companion and
// the authenticated transcript, encodes and digests it, and has the record and
// its audit committed through the ConsentPersistence. Only then does it run
// the apply step that moves the attachment. A failed commit leaves the
// attachment untouched; a failed apply after a commit is reported with one of
// the four texts ending in "requires recovery" and is not repaired here: the
// record is durable and the attachment keeps its earlier state.
//
// Locks: one mutex per authority serialises every consent decision of the
// supervisor, for all attachments; the persist and apply steps run under it.
// Order: this mutex, then the persistence's own (inside a persist step), then
// in the apply step the supervisor's lock and the attachment's. A step that
// calls back into the authority is refused with ErrConsentReentered instead of
// deadlocking.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/persistence.h"

namespace attachsupervisor {

using cspsupervisor::ConsentRecord;
using cspsupervisor::ConsentRequest;
using cspsupervisor::PreparedConsent;

inline const base::FixedError ErrConsentNotPending{"local consent is not pending"};
inline const base::FixedError ErrTranscriptNotPending{"authenticated transcript is not pending"};
inline const base::FixedError ErrEffectiveLocalGrant{"effective local grant rejected"};
inline const base::FixedError ErrAuthorizationLifetime{"authorization lifetime rejected"};
inline const base::FixedError ErrBoundedExpiryMissing{"bounded authorization expiry missing"};
inline const base::FixedError ErrCanonicalGrantLists{"canonical grant lists rejected"};
inline const base::FixedError ErrConsentApplyRequired{"consent apply callback required"};
inline const base::FixedError ErrEnrollmentPersistenceRequired{
    "enrollment persistence callback required"};
inline const base::FixedError ErrLocalDenial{"local denial rejected"};
inline const base::FixedError ErrEnrollmentFinalization{"enrollment finalization rejected"};
inline const base::FixedError ErrConsentCommittedRecovery{
    "consent committed; attachment requires recovery"};
inline const base::FixedError ErrDenialCommittedRecovery{
    "denial committed; attachment requires recovery"};
inline const base::FixedError ErrPendingEnrollmentRecovery{
    "pending enrollment persisted; attachment requires recovery"};
inline const base::FixedError ErrEnrollmentCommittedRecovery{
    "enrollment committed; attachment requires recovery"};
inline const base::FixedError ErrConsentReentered{"local consent decision re-entered"};

// Moves the attachment once the consent is durable.
using ConsentApply = std::function<base::Error(const cspsupervisor::EffectiveConsent&)>;
// Moves the attachment once the denial is durable.
using DenialApply = std::function<base::Error()>;
// Makes an enrollment step durable.
using ConsentPersist = std::function<base::Error(const PreparedConsent&)>;

struct BuiltConsentRecord {
  ConsentRecord Record;
  Hash32 GrantHash{};  // the effective grant digest of the request's canonical grant
};

// The record of `request` for `attachment` and `transcript`, checked in this
// order (the first failing group answers): ErrEffectiveLocalGrant (identities,
// version, public ID, realm unlike the proposal's, names, grant size, times,
// windows); ErrAuthorizationLifetime; ErrBoundedExpiryMissing;
// ErrCanonicalGrantLists; cspsupervisor::ErrCanonicalEffectiveGrant. Windows
// are recorded in whole milliseconds (truncated), times as Unix milliseconds.
base::Result<BuiltConsentRecord> buildConsentRecord(const AttachmentContext& attachment,
                                                    const Hash32& transcript,
                                                    const ConsentRequest& request);

// Everything one consent decision produces, bound to the attachment's pending
// transcript. Errors: ErrConsentNotPending (no attachment, or not awaiting
// its local Y); ErrTranscriptNotPending; buildConsentRecord's; the encoder's.
base::Result<PreparedConsent> prepareConsent(const AttachmentContext* attachment,
                                             const ConsentRequest& request);

class LocalConsentAuthority {
 public:
  explicit LocalConsentAuthority(cspsupervisor::ConsentPersistence& persistence)
      : persistence_(persistence) {}
  LocalConsentAuthority(const LocalConsentAuthority&) = delete;
  LocalConsentAuthority& operator=(const LocalConsentAuthority&) = delete;

  // authorizeWithApply with the attachment's own authorize as the apply step.
  base::Result<cspsupervisor::EffectiveConsent> Authorize(AttachmentContext* attachment,
                                                          const ConsentRequest& request);

  // Prepares the consent, commits record and audit, then applies. Errors:
  // ErrConsentApplyRequired; prepareConsent's; the persistence's, unchanged
  // (nothing applied); ErrConsentCommittedRecovery when the apply step fails
  // after the commit (its own error is not passed on); ErrConsentReentered.
  base::Result<cspsupervisor::EffectiveConsent> authorizeWithApply(AttachmentContext* attachment,
                                                                   const ConsentApply& apply,
                                                                   const ConsentRequest& request);

  // denyWithApply with the attachment's own deny(reason) as the apply step.
  base::Error Deny(AttachmentContext* attachment, std::string_view reason, base::WallTime at);

  // Commits the "denied" audit, then applies. Errors: ErrLocalDenial (no
  // attachment, not awaiting its local Y, empty reason, zero time, no apply
  // step); the persistence's, unchanged; ErrDenialCommittedRecovery;
  // ErrConsentReentered.
  base::Error denyWithApply(AttachmentContext* attachment, std::string_view reason,
                            base::WallTime at, const DenialApply& apply);

  // The first enrollment step: prepares the consent, persists a copy, applies
  // the effective consent and returns a copy of the prepared consent for the
  // enrollment flow to keep. Errors: ErrEnrollmentPersistenceRequired;
  // prepareConsent's; the persist step's, unchanged; ErrPendingEnrollmentRecovery;
  // ErrConsentReentered.
  base::Result<PreparedConsent> prepareEnrollment(AttachmentContext* attachment,
                                                  const ConsentPersist& persist,
                                                  const ConsentApply& apply,
                                                  const ConsentRequest& request);

  // The last enrollment step, trusting the kept prepared consent once it is
  // bound to itself: ErrEnrollmentFinalization (no attachment, not
  // "CONSENT_CONFIRMED_PENDING_ENROLMENT", a step missing, a zero Hash, an
  // effective consent whose record hash is not Hash or whose transcript is all
  // zero); the persist step's, unchanged; ErrEnrollmentCommittedRecovery;
  // ErrConsentReentered.
  base::Error finalizeEnrollment(AttachmentContext* attachment, const ConsentPersist& persist,
                                 const ConsentApply& apply, const PreparedConsent& prepared);

 private:
  class Decision;

  cspsupervisor::ConsentPersistence& persistence_;
  std::mutex mu_;
  // The thread holding mu_, so that a step calling back is refused.
  std::atomic<std::thread::id> owner_{};
};

// The supervisor's authority over `persistence`, which outlives it.
std::unique_ptr<LocalConsentAuthority> NewLocalConsentAuthority(
    cspsupervisor::ConsentPersistence& persistence);

}  // namespace attachsupervisor
