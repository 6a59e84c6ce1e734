// The credential head of a pairing as the supervisor's records use it: loading
// and checking the stored head, whether a generation is still open for an
// enrollment, the pending graph an enrollment adds, and the records a graph
// owns. Internal to the package; every caller holds the VaultPersistence
// mutex while it calls these. None of them writes to the vault.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspenroll/records.h"
#include "companion/cspvault/store.h"

namespace cspsupervisor {

inline const base::FixedError ErrCredentialHeadRejected{"Companion credential head rejected"};
inline const base::FixedError ErrGenerationNotOpen{"credential generation is no longer open"};
inline const base::FixedError ErrCredentialAuditUnavailable{"credential audit unavailable"};
inline const base::FixedError ErrCredentialAuditRejected{"credential audit rejected"};
inline const base::FixedError ErrDuplicateCredentialAudit{"duplicate credential audit"};
inline const base::FixedError ErrCredentialTransactionExpectation{
    "credential transaction expectation conflict"};

// Tombstones of records that end with a graph or an attempt may go at once.
inline constexpr base::WallTime kImmediateRetention = base::WallTime::FromUnixMillis(1000);

// A pairing's head as read. Without a stored record: a fresh head, Exists
// false, Loaded empty.
struct LoadedHead {
  cspcredentialhead::Head Head;
  cspvault::RecordID ID{};
  cspvault::LoadedRecord Loaded;
  bool Exists = false;

  // On the head record: unchanged since this read, or still absent.
  cspvault::Expectation Expect() const;
};

// The head record's identifier for the companion's side of a pairing.
cspvault::RecordID companionHeadID(std::string_view realm, base::ByteView agentFingerprint,
                                   base::ByteView companionFingerprint);

// Reads and checks the stored head (exact decoding and validation, purpose
// "credential_head", schema 1, its own identifier, this realm and these
// fingerprints). Errors: the vault's read error; ErrCredentialHeadRejected.
base::Result<LoadedHead> loadCompanionCredentialHead(const cspvault::Store& store,
                                                     std::string_view realm,
                                                     base::ByteView agentFingerprint,
                                                     base::ByteView companionFingerprint);

// The head expectation when `generation` is the head's next one and nothing
// is pending or closed through it. Error: ErrGenerationNotOpen (also for a
// head that does not load).
base::Result<cspvault::Expectation> requireUncommittedCredentialGeneration(
    const cspvault::Store& store, std::string_view realm, base::ByteView agentFingerprint,
    base::ByteView companionFingerprint, std::uint64_t generation);

// The graph an enrollment adds as pending. An all-zero audit identifier
// leaves the graph without one. Does not validate; cannot fail.
cspcredentialhead::Graph companionPendingGraph(base::ByteView bindingRecordHash,
                                               const cspenroll::OpaqueBindingRecord& record,
                                               base::ByteView attachmentID,
                                               base::ByteView consentRecordID,
                                               base::ByteView auditRecordID);

// All fourteen fields equal (not constant-time).
bool sameCredentialGraph(const cspcredentialhead::Graph& a, const cspcredentialhead::Graph& b);

// The records a present graph owns, at most seven, each eligible for
// collection at once; the channel slot under its record identifier.
std::vector<cspvault::TombstoneEligibility> companionGraphRecords(
    const cspcredentialhead::Graph& graph);

// Clears each record name of the graph whose record is absent or carries
// another purpose (a graph rebuilt for a vault older than credential heads).
// A record that cannot be read (closed or blocked vault) keeps its name.
void retainExistingCompanionGraphRecords(const cspvault::Store& store,
                                         cspcredentialhead::Graph& graph);

// The identifier of the one consent audit of `attachmentID` carrying
// `consentHash`, all zero when there is none. Audit records of other layouts
// (their key 1 names another domain) are passed over. Errors:
// ErrCredentialAuditUnavailable (a listed record cannot be read, or the vault
// is closed); ErrCredentialAuditRejected (a consent audit of another schema
// or not decoding exactly); ErrDuplicateCredentialAudit.
base::Result<cspvault::RecordID> findCredentialAuditID(const cspvault::Store& store,
                                                       base::ByteView attachmentID,
                                                       base::ByteView consentHash);

// Keeps the first of repeated deletions and of equal repeated expectations.
// Error: ErrCredentialTransactionExpectation for two different expectations
// on one record.
base::Error deduplicateCredentialTransaction(cspvault::Transaction& tx);

}  // namespace cspsupervisor
