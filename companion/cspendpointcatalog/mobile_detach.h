// The durable side of putting the phone controller ("Mobile") away and
// bringing it back: the vault records that say, across restarts, whether the
// phone is attached, being detached, detached or returning; the coherent read
// of those records; the start-up loader the supervisor resumes its gate from;
// the catalog inventory and target resolution a detach starts from; the detach
// effect and its four recorded clean-up steps.
//
// Records (deterministic CBOR maps, every field present):
//   state        one per vault, purpose "mobile_detach_state", schema 1
//   audit index  one per vault, purpose "audit_log", schema 2
//   audit        one per committed transition of an attempt, "audit_log", schema 1
//                (shared with the supervisor's own audits; told apart by domain)
//   consumption  one per (attachment, boot) a detach ever covered,
//                "mobile_detach_consumption", schema 1
//
// Persistent states (no state record reads as OPEN without history):
//
//   OPEN --detach effect--> COMMITTED_CLEANUP_PENDING (bitmap 0)
//   COMMITTED_CLEANUP_PENDING --clean-up steps 0, 1, 2--> itself (1, 3, 7)
//   COMMITTED_CLEANUP_PENDING --clean-up step 3--> DETACHED (15)
//   DETACHED --return effect--> RETURNING --return completion--> OPEN
//
// Nothing removes audit index entries: every detach and every return adds two,
// so at most 16 detaches ever run on one vault; the 17th is refused with
// "Mobile detach audit capacity exhausted". That also keeps the consumption
// records (at most two per detach) below their bound of 64.
//
// Every writer reads the graph with LoadMobileDetachVaultSnapshot, builds the
// next records, validates them and commits them in one vault transaction whose
// expectations pin what it read; a concurrent change fails the commit
// (cspvault::ErrExpectationConflict) and leaves the vault unchanged.
//
// Locks: nothing here keeps state between calls. The detach effect takes the
// locks of its streams in ascending attachment order and holds them from its
// first read to the end of its commit; it calls the effect authority's Enter
// (which takes the supervisor lock) just before the commit, so stream locks
// come before the supervisor lock. The clean-up and the reads take no stream
// lock; ResolveMobileDetachTarget takes its stream's lock. The coherent read
// never holds the vault's lock across a call out: the vault serves each read
// under its own lock.
//
//   SupervisorMobileDetachStartupLoader loader(store);   // handed to the supervisor
//   auto targets = CommitMobileDetachEffect(streams, &lease, now);
//   for (step 0..3) { product cleanup; AdvanceMobileDetachCleanup(store, step, now, attempt); }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/wall_time.h"
#include "companion/attachsupervisor/channel_lifecycle.h"
#include "companion/attachsupervisor/mobile_detach_startup.h"
#include "companion/cspendpointcatalog/catalog.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspvault/store.h"
#include "companion/cspwire/cbor.h"

namespace cspendpointcatalog {

using MobileDetachAttemptID = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kMobileDetachStateDomain = "DA roroza detach state v1";
inline constexpr std::string_view kMobileDetachAuditDomain = "DA roroza detach audit v1";
inline constexpr std::string_view kMobileDetachAuditIndexDomain = "DA roroza detach audit index v1";
inline constexpr std::string_view kMobileDetachConsumptionDomain =
    "DA roroza detach consumption v1";

inline constexpr std::string_view kPurposeMobileDetachState = "mobile_detach_state";
inline constexpr std::string_view kPurposeMobileDetachConsumption = "mobile_detach_consumption";
inline constexpr std::string_view kPurposeAuditLog = "audit_log";
inline constexpr std::uint64_t kSchemaMobileDetachState = 1;
inline constexpr std::uint64_t kSchemaMobileDetachAudit = 1;
inline constexpr std::uint64_t kSchemaMobileDetachAuditIndex = 2;
inline constexpr std::uint64_t kSchemaMobileDetachConsumption = 1;

inline constexpr std::size_t kMaxMobileDetachTargets = 2;
inline constexpr std::size_t kMaxMobileDetachAuditEntries = 64;
inline constexpr std::size_t kMaxMobileDetachConsumptions = 64;
inline constexpr std::uint64_t kMobileDetachRetentionMS = 7776000000ULL;  // 90 days
inline constexpr std::uint64_t kMaxMobileDetachTime = 9223372036854775807ULL;
inline constexpr std::uint64_t kMobileDetachCleanupDone = 15;

// MobileDetachPersistentState
inline constexpr std::string_view kMobileDetachOpen = "OPEN";
inline constexpr std::string_view kMobileDetachCleanupPending = "COMMITTED_CLEANUP_PENDING";
inline constexpr std::string_view kMobileDetachDetached = "DETACHED";
inline constexpr std::string_view kMobileDetachReturning = "RETURNING";
// MobileDetachAuditTransition
inline constexpr std::string_view kDetachCommitted = "DETACH_COMMITTED";
inline constexpr std::string_view kCleanupCompleted = "CLEANUP_COMPLETED";
inline constexpr std::string_view kReturnCommitted = "RETURN_COMMITTED";
inline constexpr std::string_view kReturnOpened = "RETURN_OPENED";
// MobileDetachAuditIndexStatus
inline constexpr std::string_view kAuditReserved = "reserved";
inline constexpr std::string_view kAuditCommitted = "committed";

// ---- Records ---------------------------------------------------------------------

// One attachment catalog stream a transition covered, as it stood when the
// transition was prepared.
struct MobileDetachTarget {
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::array<std::uint8_t, 32> ConfirmationEpoch{};
  std::uint64_t ConfirmationSequence = 0;

  friend bool operator==(const MobileDetachTarget&, const MobileDetachTarget&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using T = MobileDetachTarget;
    return cspwire::CborRecord(Field<&T::AttachmentID>(1), Field<&T::BootGeneration>(2),
                               Field<&T::ChannelSlotID>(3), Field<&T::ChannelGeneration>(4),
                               Field<&T::CatalogVersion>(5), Field<&T::CatalogDigest>(6),
                               Field<&T::ConfirmationEpoch>(7), Field<&T::ConfirmationSequence>(8));
  }
};

struct MobileDetachStateRecord {
  std::string Domain;
  std::string State;
  cspendpointcatalog::BootGeneration BootGeneration{};
  MobileDetachAttemptID AttemptID{};
  std::vector<MobileDetachTarget> Targets;  // written as an array even when empty
  Digest TargetDigest{};
  std::uint64_t StateGeneration = 0;  // the vault generation of this record
  std::uint64_t CommittedAtMS = 0;    // strictly increasing from write to write
  std::uint64_t CleanupVersion = 0;   // always 1
  std::uint64_t CleanupBitmap = 0;    // 0, 1, 3, 7 or 15

  friend bool operator==(const MobileDetachStateRecord&, const MobileDetachStateRecord&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = MobileDetachStateRecord;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::State>(2),
                               Field<&S::BootGeneration>(3), Field<&S::AttemptID>(4),
                               Field<&S::Targets>(5), Field<&S::TargetDigest>(6),
                               Field<&S::StateGeneration>(7), Field<&S::CommittedAtMS>(8),
                               Field<&S::CleanupVersion>(9), Field<&S::CleanupBitmap>(10));
  }
};

struct MobileDetachAuditRecord {
  std::string Domain;
  MobileDetachAttemptID AttemptID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::string Transition;
  Digest TargetDigest{};
  std::uint64_t CommittedAtMS = 0;

  friend bool operator==(const MobileDetachAuditRecord&, const MobileDetachAuditRecord&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using A = MobileDetachAuditRecord;
    return cspwire::CborRecord(Field<&A::Domain>(1), Field<&A::AttemptID>(2),
                               Field<&A::BootGeneration>(3), Field<&A::Transition>(4),
                               Field<&A::TargetDigest>(5), Field<&A::CommittedAtMS>(6));
  }
};

// CBOR array [RecordID, AttemptID, Transition, Status, CommittedAtMS,
// RetentionNotBeforeMS].
struct MobileDetachAuditIndexEntry {
  cspvault::RecordID RecordID{};
  MobileDetachAttemptID AttemptID{};
  std::string Transition;
  std::string Status;
  std::uint64_t CommittedAtMS = 0;
  std::uint64_t RetentionNotBeforeMS = 0;

  friend bool operator==(const MobileDetachAuditIndexEntry&,
                         const MobileDetachAuditIndexEntry&) = default;
};

struct MobileDetachAuditIndex {
  std::string Domain;
  std::uint64_t IndexGeneration = 0;  // the vault generation of the index record
  std::vector<MobileDetachAuditIndexEntry> Entries;

  friend bool operator==(const MobileDetachAuditIndex&, const MobileDetachAuditIndex&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using I = MobileDetachAuditIndex;
    return cspwire::CborRecord(Field<&I::Domain>(1), Field<&I::IndexGeneration>(2),
                               Field<&I::Entries>(3));
  }
};

struct MobileDetachConsumptionRecord {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t DetachConsumedThrough = 0;  // a later detach needs a higher sequence
  MobileDetachAttemptID LastCommittedAttemptID{};
  Digest LastTargetDigest{};
  std::uint64_t UpdatedAtMS = 0;

  friend bool operator==(const MobileDetachConsumptionRecord&,
                         const MobileDetachConsumptionRecord&) = default;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = MobileDetachConsumptionRecord;
    return cspwire::CborRecord(Field<&C::Domain>(1), Field<&C::AttachmentID>(2),
                               Field<&C::BootGeneration>(3), Field<&C::DetachConsumedThrough>(4),
                               Field<&C::LastCommittedAttemptID>(5), Field<&C::LastTargetDigest>(6),
                               Field<&C::UpdatedAtMS>(7));
  }
};

// Step s (0 to 3) of the product clean-up that follows a committed detach.
using MobileDetachProductCleanupStep = std::uint32_t;

// What the product adapter is handed for one clean-up step; no record.
struct MobileDetachProductCleanup {
  MobileDetachAttemptID AttemptID{};
  Digest TargetDigest{};
  MobileDetachProductCleanupStep Step = 0;
};

// ---- Identifiers, digests, validators -------------------------------------------

cspvault::RecordID MobileDetachStateRecordID();
cspvault::RecordID MobileDetachAuditIndexRecordID();
cspvault::RecordID MobileDetachAuditRecordID(const MobileDetachAttemptID& attempt,
                                             std::string_view transition);
cspvault::RecordID MobileDetachConsumptionRecordID(const AttachmentID& attachment,
                                                   const BootGeneration& boot);

// SHA-256 of "DA roroza detach target set v1", 0, the CBOR array of targets.
// "mobile detach target set rejected" for a set validMobileDetachTargets
// refuses (empty allowed).
base::Result<Digest> MobileDetachTargetDigest(std::span<const MobileDetachTarget> targets);

// At most two targets, each with its identities non-zero and its counters in
// range, strictly ascending by attachment.
bool validMobileDetachTargets(std::span<const MobileDetachTarget> targets, bool allowEmpty);
bool validMobileDetachAuditTransition(std::string_view transition);
bool validMobileDetachCleanupPrefix(std::uint64_t bitmap);

// Error texts in mobile_detach_errors.h; each check reports the first rule
// that fails, in the documented order.
base::Error ValidateMobileDetachState(const MobileDetachStateRecord& state);
base::Error ValidateMobileDetachAuditIndex(const MobileDetachAuditIndex& index,
                                           std::uint64_t recordGeneration);
base::Error ValidateMobileDetachAudit(const MobileDetachAuditRecord& audit);
base::Error ValidateMobileDetachConsumption(const MobileDetachConsumptionRecord& consumption);
void SortMobileDetachAuditEntries(std::vector<MobileDetachAuditIndexEntry>& entries);

// ---- The coherent read -----------------------------------------------------------

struct MobileDetachVaultSnapshot {
  cspvault::ManifestPlaintext Manifest;
  std::optional<MobileDetachStateRecord> StateRecord;
  cspvault::LoadedRecord StateLoaded;
  std::optional<MobileDetachAuditIndex> AuditIndex;
  cspvault::LoadedRecord AuditIndexLoaded;
  std::map<cspvault::RecordID, MobileDetachAuditRecord> Audits;
  std::map<cspvault::RecordID, cspvault::LoadedRecord> AuditsLoaded;
  std::map<cspvault::RecordID, MobileDetachConsumptionRecord> Consumptions;
  std::map<cspvault::RecordID, cspvault::LoadedRecord> ConsumptionsLoaded;
};

MobileDetachVaultSnapshot emptyMobileDetachSnapshot();

// The whole detach graph of one committed vault state, checked record by
// record and as a graph. The state, the index, the audit records the index
// lists and the consumption records are one coherent read; audit records the
// index does not list are found by a separate scan of the shared "audit_log"
// records (only those naming the detach audit domain count, so the
// supervisor's own audits never fill the read's bound), and the read is
// repeated when the index changed meanwhile. Writes nothing.
base::Result<MobileDetachVaultSnapshot> LoadMobileDetachVaultSnapshot(const cspvault::Store& store);

bool mobileDetachManifestTombstoned(const cspvault::ManifestPlaintext& manifest,
                                    const cspvault::RecordID& id);
// Any live record at the id, whatever its layout.
bool mobileDetachManifestLists(const cspvault::ManifestPlaintext& manifest,
                               const cspvault::RecordID& id);
// Exists with the generation and digest of `loaded`.
cspvault::Expectation mobileDetachVaultExpectation(const cspvault::RecordID& id,
                                                   const cspvault::LoadedRecord& loaded);

// ---- Start-up, inventory, target resolution --------------------------------------

// The supervisor's start-up loader over the open vault.
class SupervisorMobileDetachStartupLoader final
    : public attachsupervisor::MobileDetachStartupLoader {
 public:
  explicit SupervisorMobileDetachStartupLoader(cspvault::Store store) : store_(std::move(store)) {}
  // OPEN and historyless without a state record; else the record's state and
  // attempt. The read's error unchanged; "mobile detach startup state
  // rejected" for any other state text.
  base::Result<attachsupervisor::MobileDetachStartupSnapshot> LoadMobileDetachStartup() override;

 private:
  cspvault::Store store_;
};

// The live attachments of the boot's lifecycle registry whose catalogs show
// "mobile" as "available" or "degraded", in registry order; more than two is
// "Mobile detach catalog inventory exceeds pilot limit".
base::Result<std::vector<AttachmentID>> CurrentMobileDetachCatalogAttachments(
    const cspvault::Store& store, const BootGeneration& boot);

bool companionAvailable(const std::vector<Entry>& entries);
bool mobileDetachCatalogEligible(const std::vector<Entry>& entries);

// The stream's detach target from its loaded catalog and journal (the caller
// holds the stream's lock). "Mobile detach confirmation authority is stale";
// "Mobile detach target rejected".
base::Result<MobileDetachTarget> mobileDetachTargetFromCurrent(
    const VaultStream& stream, const vaultCatalogState& catalog,
    const vaultConfirmationJournal& journal);

// ---- Detach effect and clean-up --------------------------------------------------

// The writes of one change of a stream's "mobile" endpoint (see
// VaultStream::prepareMobileCatalogEvent).
struct mobileCatalogWriteSet {
  vaultCatalogState state;                          // the catalog after the event
  std::vector<cspvault::Put> puts;                  // catalog state, then event chunk
  std::vector<cspvault::Expectation> expectations;  // catalog state as loaded, chunk slot
};

// The supervisor's single-use effect lease as the effect sees it.
class MobileDetachEffectAuthority {
 public:
  virtual ~MobileDetachEffectAuthority() = default;
  virtual MobileDetachAttemptID AttemptID() const = 0;
  virtual base::Error Enter(
      const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& targets,
      const Digest& catalogTargetDigest) = 0;
};

using MobileDetachEnter = std::function<base::Error(
    const std::vector<attachsupervisor::MobileDetachFinalizationTarget>&, const Digest&)>;

// Commits the detach of one or two streams in one vault transaction: a
// "detached"/"user_put_away" catalog event per target, the state record
// (COMMITTED_CLEANUP_PENDING, bitmap 0), one consumption record per target,
// the "DETACH_COMMITTED" audit record and the audit index. Enter is called
// after every check and before the commit; its error ends the effect with
// nothing written. Returns the committed targets, ascending by attachment.
// "Mobile detach effect authority rejected" without a lease.
base::Result<std::vector<MobileDetachTarget>> CommitMobileDetachEffect(
    std::span<VaultStream* const> streams, MobileDetachEffectAuthority* lease, base::WallTime now);
base::Result<std::vector<MobileDetachTarget>> commitMobileDetachEffect(
    std::span<VaultStream* const> streams, base::WallTime now, const MobileDetachEnter& enter,
    const MobileDetachAttemptID& attempt);

// Records clean-up step `step` of the attempt: steps complete in order; step
// 3 makes the state DETACHED and commits the "CLEANUP_COMPLETED" audit.
base::Error AdvanceMobileDetachCleanup(const cspvault::Store& store,
                                       MobileDetachProductCleanupStep step, base::WallTime now,
                                       const MobileDetachAttemptID& attempt);

// The next clean-up step of a pending bitmap (0→0, 1→1, 3→2, 7→3).
std::optional<MobileDetachProductCleanupStep> cleanupPrefixNext(std::uint64_t bitmap);

}  // namespace cspendpointcatalog

namespace cspwire {
template <>
struct CborCodec<cspendpointcatalog::MobileDetachAuditIndexEntry>
    : endpointdetail::TupleCodec<
          cspendpointcatalog::MobileDetachAuditIndexEntry,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::RecordID,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::AttemptID,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::Transition,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::Status,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::CommittedAtMS,
          &cspendpointcatalog::MobileDetachAuditIndexEntry::RetentionNotBeforeMS> {};
}  // namespace cspwire
