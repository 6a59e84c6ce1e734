// VaultPersistence: the supervisor's one access object to its records in the
// companion's vault.
//
// It keeps no record data in memory. Every operation reads the vault, checks
// what it finds, and commits its result in one vault transaction (or none),
// all under one mutex held from the first read to the commit:
//
//   auto persistence = cspsupervisor::NewVaultPersistence(store);
//   supervisor = New(..., consent: *persistence, journal: *persistence);
//   auto records = persistence->LoadOperationRecords();   // once, at start
//   auto [rec, found] = *persistence->ReserveOperation(record, 128, true);
//   persistence->CompareAndSwap(rec.Version, nextVersionOfRec);
//
// Availability: every operation first asks the vault for its state with a
// checked read. A closed vault answers "portable vault is closed" and a vault
// blocked after a publication of unknown outcome answers "portable vault
// publication outcome unknown", never "absent": an empty answer there would
// give the supervisor an empty journal for the whole boot and lose the
// idempotency of every stored operation.
//
// Capacity: the vault holds at most 256 live records, shared by every part of
// the companion. A reservation that would leave fewer than
// kJournalFreeRecordSlots of them free is refused with "attachment operation
// quota exceeded" before anything is written, so the journal never fills the
// vault for the others. Settled operations are given back one by one
// (DeleteSettledOperations: terminal, deadline long passed). A quota counts
// its attachment's reservations over the attachment's whole life, so it may
// count more operations than are stored, and it stays while the attachment
// may still reserve: while it reserved in this run (every boot of a run
// reserves through this one persistence, which the runtime builds and hands
// to the supervisor), or while its credentials are stored, since a later
// run's login restores the same attachment from them (a credential head's
// graph names it, or the consent record of an OPAQUE binding enrolled before
// credential heads). The give-back deletes the quota of any other attachment
// once none of its journal records is left, in the same commit as the
// operations it gives back; so a quota goes at the first give-back after its
// attachment's records and credentials are gone. Quota records are thus
// bounded by this run's attachments and the stored pairings. The give-back
// of all of an attachment's records
// (deleteAttachmentOperations) checks only that none of them is open, not
// that the attachment ended, and would restart the lifetime quota of a live
// one, so no production caller reaches it; tests and benchmarks do, through
// VaultPersistenceTestPeer.
//
// Open: NewVaultPersistence drops the tombstones of journal records that a
// give-back deleted but did not collect (it was killed in between); a later
// reservation would otherwise trip on them ("portable vault put targets
// tombstoned record").
//
// Concurrency: any thread. The mutex is the innermost lock of its callers:
// while it is held only the vault's own locks are taken and no caller code
// runs. The vault expectations of the journal's writes also catch a change
// made without this mutex.
//
// Enrollment: the steps of EnrollmentPersistence write the enrollment state
// record (enrollment_state.h) and the records beside it, each with an
// expectation on the pairing's credential head (credential_graph.h), so that
// a step never lands after another writer took or closed its generation.
//
// Errors are the fixed values of vault_errors.h and enrollment_errors.h, the
// record checks of operation_record.h and the vault's own (store_errors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/historical_route.h"
#include "companion/cspsupervisor/operation_record.h"
#include "companion/cspsupervisor/persistence.h"
#include "companion/cspsupervisor/prepared_route_set.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/reconcile_records.h"
#include "companion/cspsupervisor/vault_errors.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/store.h"

namespace cspsupervisor {

// Largest per-attachment limit a reservation accepts; also the largest owner
// quota count.
inline constexpr std::int64_t kMaxOperationLimit = 4096;
// Live record slots a reservation leaves free for the rest of the companion.
inline constexpr std::size_t kJournalFreeRecordSlots = 64;
// The largest encoded journal record the vault stores (one record's
// plaintext); a receipt near its own limit of 65536 bytes does not fit.
inline constexpr std::size_t kMaxEncodedOperationRecord = cspvault::kMaxPlaintextSize;

class VaultPersistence final : public ConsentPersistence,
                               public EnrollmentPersistence,
                               public JournalPersistence,
                               public operationJournalLoader,
                               public operationJournalRetention {
 public:
  // `history` proves reconciliation candidates' route evidence; when none is
  // given, the post-join route authority's check (verifyPostJoinRouteEvidence).
  explicit VaultPersistence(cspvault::Store store, HistoricalRouteVerifier history = {});
  VaultPersistence(const VaultPersistence&) = delete;
  VaultPersistence& operator=(const VaultPersistence&) = delete;

  // True while the vault answers reads (not closed, not blocked).
  bool open() const { return !checkOpen(); }

  // ---- Consent ------------------------------------------------------------------

  // Stores `encoded` (as given; the hash is not recomputed) as the consent
  // record of the audit's attachment and the record's boot generation, and the
  // "authorized" audit carrying `hash`, in one commit stamped with the audit's
  // time. Errors: ErrConsentPersistence (empty encoding, another action, zero
  // time, record attachment ID not the audit's 32 bytes); ErrConsentExists;
  // ErrVaultAudit; ErrConsentAuditExists; the vault's, unchanged.
  base::Error CommitConsent(const ConsentRecord& record, base::ByteView encoded, const Hash32& hash,
                            const ConsentAudit& audit) override;

  // Stores the "denied" audit (consent hash all zero) in one commit stamped
  // with its time. Errors: ErrDenialPersistence (another action, empty reason,
  // zero time); ErrVaultAudit; ErrDenialAuditExists (the same attachment,
  // reason and millisecond); the vault's, unchanged.
  base::Error CommitDenial(const ConsentAudit& audit) override;

  // ---- Enrollment (enrollment_errors.h) ----------------------------------------------
  //
  // Each step checks that the enrollment consent's credential generation is
  // still the pairing's next one ("credential generation is no longer open")
  // and commits with an expectation on the credential head, so that a step
  // never lands after another enrollment or a reconciliation took the
  // generation. `at` is the caller's wall-clock time and every commit's time.

  // Stores the consent record, its audit and the state
  // "CONSENT_CONFIRMED_PENDING_ENROLMENT" in one commit. Errors:
  // ErrPendingConsentBinding; ErrGenerationNotOpen; ErrPendingConsentExists;
  // ErrPrimaryWaitingState; ErrLegacyStateCollision; ErrVaultAudit; the
  // vault's, unchanged.
  base::Error PersistPendingEnrollment(const PreparedConsent& prepared,
                                       const cspenroll::EnrollmentConsent& consent,
                                       base::WallTime at) override;

  // Answers the registration request and stores the exchange; an identical
  // repeated request gets the stored response with Replayed. Errors:
  // ErrRegistrationResponse; ErrGenerationNotOpen; ErrPendingRegistrationState;
  // ErrPendingRegistrationRouteSet; ErrRegistrationRetryMismatch; the OPAQUE
  // response's and the vault's, unchanged.
  base::Result<RegistrationExchange> PrepareRegistrationResponse(
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request, base::ByteView serverSetupSecret,
      base::WallTime at) override;

  // Stores the credential records, signs and stores the receipt, puts the
  // pending graph into the credential head and moves to
  // "AUTHORIZED_AWAITING_AGENT_ACK" (deadline `at` + 300 s), in one commit. A
  // repeat of the same upload returns the stored receipt with Duplicate (and
  // puts the pending graph back into a head that lost it). Errors:
  // ErrEnrollmentCommit; ErrCredentialHeadRejected; ErrTerminallyReconciled;
  // ErrPendingGraphMismatch; ErrGenerationCAS; ErrExchangeMissing;
  // ErrDuplicateMismatch; ErrHeadRecovery; ErrStateTransition;
  // ErrReceiptRouteSet; ErrPendingConsentMissing; ErrEnrollmentRecordCollision;
  // the signer's and the vault's, unchanged.
  base::Result<EnrollmentReceipt> CommitEnrollment(const PreparedConsent& prepared,
                                                   const cspenroll::EnrollmentConsent& consent,
                                                   const cspenroll::RegistrationRequest& request,
                                                   const cspenroll::RegistrationResponse& response,
                                                   const cspenroll::RegistrationUpload& upload,
                                                   base::ByteView companionPrivate,
                                                   base::WallTime at) override;

  // Verifies the controller's acknowledgement (MAC keyed with the join's agent
  // confirmation) up to the deadline's own millisecond and moves to
  // "AUTHORIZED_AWAITING_CHANNEL". Errors: ErrAckPersistence; ErrAckState;
  // ErrAckConsentGraph; ErrAckCredentialHead; the verifier's and the vault's,
  // unchanged.
  base::Error CommitEnrollmentAck(base::ByteView attachment, base::ByteView boot,
                                  base::ByteView enrollmentID, base::ByteView ack,
                                  base::ByteView confirmationKey, base::WallTime at) override;

  // Post-join only, before the consent: stores the signed route set and its
  // contexts as "ROUTE_SET_PREPARED"; the same route set for the same
  // enrollment again writes nothing. Errors: ErrRouteSetPersistence;
  // ErrGenerationNotOpen; ErrRouteSetRetryMismatch; the vault's, unchanged.
  base::Error PersistPreparedRouteSet(const PreparedConsent& prepared,
                                      const cspenroll::EnrollmentConsent& consent,
                                      const PreparedRouteSet* routes, base::WallTime at) override;

  // Moves "ROUTE_SET_PREPARED" to "PRIMARY_ENDPOINT_WAITING" with the relay's
  // waiting observation of the primary endpoint; the same observation again
  // writes nothing. Errors: ErrWaitingPersistence; ErrGenerationNotOpen;
  // ErrRouteSetState; ErrWaitingRetryMismatch; the vault's, unchanged.
  base::Error PersistPrimaryEndpointWaiting(const PreparedConsent& prepared,
                                            const cspenroll::EnrollmentConsent& consent,
                                            const PreparedRouteSet* routes,
                                            base::ByteView observation, base::WallTime at) override;

  // ---- Credential generations and aborted attempts ---------------------------------

  // The generation the pairing's next enrollment must use, after dropping the
  // tombstones of a retired graph and removing it from the head. Nothing is
  // reserved. Errors: ErrGenerationIdentity; ErrCredentialHeadRejected;
  // ErrRetiredCollection; ErrRetiredHeadUpdate;
  // cspcredentialhead::ErrGenerationUnavailable ("credential generation
  // unavailable"); the vault's.
  base::Result<std::uint64_t> NextCredentialGeneration(std::string_view realm,
                                                       base::ByteView agentFingerprint,
                                                       base::ByteView companionFingerprint);

  // Removes what an enrollment that did not commit left: the consent record,
  // the state and the consent audit (whose reference the credential head
  // keeps), or a pre-consent state record with its route set. Nothing there:
  // success. Errors: ErrAttemptCleanup; ErrAttemptIncomplete; ErrAttemptGraph;
  // ErrAttemptAuditUnavailable; ErrAttemptAudit; ErrAttemptCommitted;
  // ErrAttemptGeneration; ErrAttemptConflict; ErrAttemptCollection;
  // ErrPreConsentConflict; ErrPreConsentCollection; the head's and the
  // vault's, unchanged.
  base::Error AbortCredentialAttempt(base::WallTime at, base::ByteView attachment,
                                     base::ByteView boot);

  // ---- OPAQUE server setup --------------------------------------------------------

  // Stores the setup's secret bytes once under its identifier; the same bytes
  // again succeed without a write. Errors: ErrSetupPersistence;
  // ErrSetupValidation; ErrSetupCollision; the vault's, unchanged.
  base::Error PersistOpaqueServerSetup(base::WallTime at, const cspopaque::ServerSetup& setup);

  // ---- Prepared enrollment reconciliation (reconcile_errors.h) ----------------------
  //
  // The caller verified the agent's request and evidence. The call settles
  // every candidate in one commit: the credential head (pending graph cleared,
  // closed through the highest candidate generation, audit references
  // appended), the reconciliation audit and the clean-up intent, with every
  // record of an enrollment that did not become the active credential
  // deleted. The caller then revokes the intent's attachments, completes the
  // intent and only then sends the response. A request whose deadline has
  // passed, or lies more than 300000 ms after `now`, could never be answered:
  // it is refused with ErrReconcileResponse before anything is written.

  struct Reconciled {
    base::Bytes Response;  // the encoded signed response
    PreparedReconciliationCleanup Cleanup;
  };

  // `candidates` in the order of the request's references;
  // `companionPrivate` the 64-byte Ed25519 key whose public half is the
  // companion binding's identity key. Errors: ErrReconcileRejected;
  // ErrReconcileHistory; ErrForeignPending; ErrReconcileCollision;
  // ErrPendingNotCleared; ErrReconcileRecordCollision; ErrReconcileTombstones;
  // ErrReconcileCommitUnavailable; ErrReconcileCAS;
  // cspvault::ErrPublicationOutcomeUnknown; ErrReconcilePublication and
  // ErrReconcileResponse (after the commit: the intent stays for the next
  // start); the graph checks' (reconcile_graph.h), the head's and the vault's.
  base::Result<Reconciled> ReconcilePreparedEnrollments(
      std::span<const cspreconcile::Candidate> candidates, base::ByteView companionPrivate,
      const cspreconcile::RequestBody& request, base::ByteView requestDigest,
      const cspidentity::Binding& agent, const cspidentity::Binding& companion, base::WallTime now);

  // Every clean-up intent in the vault, ascending by IntentID (none: empty).
  // Errors: ErrCleanupUnavailable; the decoder's; the vault's.
  base::Result<std::vector<PreparedReconciliationCleanup>> PendingPreparedReconciliationCleanup();

  // Deletes the intent in its own commit, then collects it and the records it
  // names. Errors: ErrCleanupCompletion; ErrCleanupIntentUnavailable (also
  // when already completed); the decoder's; ErrCleanupCompletionConflict; the
  // garbage collection's (the intent is then gone, its records still
  // tombstoned).
  base::Error CompletePreparedReconciliationCleanup(const ReconcileID& intentID,
                                                    base::WallTime now);

  // ---- Operation journal ----------------------------------------------------------

  // The stored reservation of the record's (attachment, idempotency key) with
  // Found = true, whatever its version, writing nothing. Otherwise, when
  // `mayCreate`, writes the index, the record and the attachment's quota
  // raised by one in one commit with expectations, re-reading and trying again
  // on an expectation conflict (at most limit + 1 attempts), and returns the
  // record with Found = false. Errors: ErrReservation (the record fails its
  // check or is not Version 1, limit outside 1 to 4096); ErrOperationIndex;
  // ErrOperationIndexTarget; ErrDeadlineExpired; ErrIdentifierCollision;
  // ErrOwnerQuota; ErrManifestMismatch; ErrOwnerQuotaMissing; ErrQuotaExceeded
  // (the attachment holds `limit` records, or the vault would be left with
  // too few free slots); ErrQuotaRetryExhausted; the vault's, unchanged.
  base::Result<OperationReservation> ReserveOperation(const OperationRecord& record,
                                                      std::int64_t limit, bool mayCreate) override;

  // Replaces the stored record of the record's operation when it carries
  // exactly `previousVersion` (with 0: creates it when none is stored), in one
  // commit that expects the record unchanged. The new record's own version is
  // not compared. Errors: ErrVaultOperationRecord (the record fails its
  // check); ErrCASConflict (absent, present for 0, foreign purpose,
  // undecodable, another version or operation, or the commit's expectation
  // conflict); the vault's, unchanged.
  base::Error CompareAndSwap(std::uint64_t previousVersion, const OperationRecord& record) override;

  // Every stored record of schema 6, cross-checked against the index and
  // quota records (a quota counts at least its stored records; one whose
  // records were all given back may stay), sorted by operation ID bytes; records of the legacy
  // schemas 2 to 4 are skipped. Errors (no records): cspvault::ErrResetRequired (a journal record
  // of another schema); ErrManifestMismatch; the graph checks of vault_errors.h; the vault's.
  base::Result<std::vector<OperationRecord>> LoadOperationRecords() override;

  // Deletes, in one commit with expectations, the journal and index records
  // of every terminal operation whose deadline lies before
  // `deadlineBeforeMS`, and the quota record of every attachment of an
  // earlier run without stored credentials (see Capacity above) that is left
  // without journal records; quotas of attachments of this run, of
  // attachments with stored credentials and of attachments that keep records
  // stay as they are. Then has the vault drop the tombstones of the journal's
  // records. Returns the deleted operation IDs (none: empty; nothing is
  // committed when no record at all is deleted). A quota record that does not
  // decode, or names another attachment than its identifier, is left for the
  // load to refuse. Errors: ErrRetention (zero time); ErrManifestMismatch;
  // ErrOperationIndex; ErrRetentionConflict (a concurrent change); the
  // vault's (also from the tombstone collection, after the deletion took
  // effect).
  base::Result<std::vector<OperationID>> DeleteSettledOperations(std::int64_t deadlineBeforeMS,
                                                                 base::WallTime now) override;
  // DeleteSettledOperations with "OUTCOME_UNKNOWN" operations judged by
  // `outcomeUnknownBeforeMS` instead; the same errors.
  base::Result<std::vector<OperationID>> GiveBackSettledOperations(
      std::int64_t deadlineBeforeMS, std::int64_t outcomeUnknownBeforeMS,
      base::WallTime now) override;

 private:
  friend class VaultPersistenceTestPeer;
  friend class VaultLoginStore;
  friend base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(
      const cspvault::Store&, HistoricalRouteVerifier);
  struct QuotaRead;

  // Deletes every journal record of an attachment, with its index records and
  // its quota record, in one commit with expectations, and then has the vault
  // drop the tombstones of the journal's records. Every record of the
  // attachment must be terminal: open operations keep the whole set. Nothing
  // checks that the attachment ended, hence private (see Capacity above).
  // Returns the number of journal records deleted (0 when there were none).
  // The attachment's quota is never lowered while it holds records: it goes
  // with the last of them (or alone, when none is left). Errors: ErrRetention (zero attachment or
  // time, an open operation); ErrManifestMismatch; ErrOwnerQuota; ErrOwnerQuotaMissing;
  // ErrQuotaCount; ErrOperationIndex; ErrRetentionConflict (a concurrent
  // change); the vault's (also from the tombstone collection, after the
  // deletion took effect).
  base::Result<std::size_t> deleteAttachmentOperations(const AttachmentID& attachment,
                                                       base::WallTime now);

  base::Error checkOpen() const;
  base::Result<std::optional<cspvault::LoadedRecord>> read(const cspvault::RecordID& id) const;
  base::Result<cspvault::ManifestPlaintext> manifest() const;
  base::Result<std::optional<OperationRecord>> lookupReservation(
      const OperationRecord& record) const;
  base::Result<QuotaRead> readQuotaForReservation(const AttachmentID& attachment) const;
  base::Error collectJournalTombstones(base::WallTime now);
  // The attachments a later run may still restore: named by a credential
  // head's graph, or by the consent record an OPAQUE binding record refers
  // to. None when one of those records is missing or does not decode.
  // Errors: the vault's.
  base::Result<std::optional<std::set<AttachmentID>>> credentialedAttachments(
      const cspvault::ManifestPlaintext& m) const;
  // Adds to `tx`, with expectations, the deletion of every sound quota record
  // of `m` whose attachment has no entry in `holding` (attachments that keep
  // journal records), has not reserved in this run and has no credentials
  // stored (none at all when credentialedAttachments answers none). Returns
  // how many. Errors: the vault's.
  base::Result<std::size_t> stageQuotaDeletions(const cspvault::ManifestPlaintext& m,
                                                const std::set<AttachmentID>& holding,
                                                cspvault::Transaction& tx) const;
  // Reads each operation journal record of `m`; for each one `take` accepts,
  // checks its index record and adds both deletions, with expectations, to
  // `tx`. Returns the accepted operations in manifest order. Errors: `take`'s;
  // ErrManifestMismatch; ErrOperationIndex; the vault's.
  base::Result<std::vector<OperationRecord>> stageJournalDeletions(
      const cspvault::ManifestPlaintext& m,
      const std::function<base::Result<bool>(const OperationRecord&)>& take,
      cspvault::Transaction& tx) const;
  base::Result<EnrollmentReceipt> commitEnrollmentLocked(
      const PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
      const cspenroll::RegistrationRequest& request,
      const cspenroll::RegistrationResponse& response, const cspenroll::RegistrationUpload& upload,
      base::ByteView companionPrivate, base::WallTime at);
  base::Error abortConsented(base::WallTime at, const cspvault::RecordID& consentID,
                             const cspvault::LoadedRecord& consent,
                             const cspvault::RecordID& stateID, const cspvault::LoadedRecord& state,
                             base::ByteView attachment, base::ByteView boot);
  base::Error abortPreConsent(base::WallTime at, const cspvault::RecordID& stateID,
                              const cspvault::LoadedRecord& state, base::ByteView attachment,
                              base::ByteView boot);

  base::Error commitCompanionPreparedReconciliation(const cspvault::Transaction& tx);

  std::mutex mu_;
  cspvault::Store store_;
  HistoricalRouteVerifier history_;
  // Every commit goes through here; the store's Commit.
  std::function<base::Error(const cspvault::Transaction&)> commit_;
  // Every attachment that asked for a reservation since this persistence was
  // made: those of this run, which may still reserve (see Capacity above).
  std::set<AttachmentID> reservedThisRun_;
};

// The persistence over the open vault `store` (a handle shared with the rest
// of the companion, which owns and closes it), proving route evidence with
// `history` (verifyPostJoinRouteEvidence when none is given). When the vault
// answers and holds tombstones of journal records, they are collected first
// (see Open above); a closed or blocked vault is left to the operations to
// report. Errors: ErrPersistenceStoreRequired for an absent store; the
// garbage collection's.
base::Result<std::unique_ptr<VaultPersistence>> NewVaultPersistence(
    const cspvault::Store& store, HistoricalRouteVerifier history = {});

// ---- Record helpers shared by the supervisor's vault records --------------------

struct EncodedAudit {
  base::SecretBytes Plaintext;
  cspvault::RecordID ID{};
};

// The consent audit plaintext for `audit` with `consentHash`, and its
// identifier (the hash of that plaintext, so identical audits share one).
// Error: ErrVaultAudit (zero attachment ID, empty action, zero time or a time
// before 1970).
base::Result<EncodedAudit> encodeVaultAudit(const ConsentAudit& audit, const Hash32& consentHash);

// The readers' check of a consent record found under `id`: its fields, then
// its identifier. Errors: ErrConsentMetadata; ErrConsentRecordID.
base::Error validateConsentRecordMetadata(base::ByteView id, const ConsentRecord& record);

// A loaded journal record decoded and checked. Errors: ErrOperationMetadata
// (purpose or schema); ErrOperationDecode; ErrVaultOperationRecord.
base::Result<OperationRecord> decodeVaultOperation(const cspvault::LoadedRecord& loaded);

// Identifiers of the records above.
cspvault::RecordID consentRecordID(base::ByteView attachment, base::ByteView boot);
cspvault::RecordID operationJournalID(base::ByteView operation);
cspvault::RecordID operationIndexID(base::ByteView attachment, base::ByteView idempotencyKey);
cspvault::RecordID operationQuotaID(base::ByteView attachment);

}  // namespace cspsupervisor
