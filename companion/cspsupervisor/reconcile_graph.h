// Placing a prepared enrollment candidate against what the companion holds,
// without changing anything: its class in the credential head, its agreement
// with the route evidence signed at its join, and its agreement with the vault
// records of its credential graph or, for an enrollment that never reached the
// credential commit, with its consent record and enrollment state. The loaders
// return the records a reconciliation then deletes. Internal to the package;
// every caller holds the VaultPersistence mutex. Texts: reconcile_errors.h.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspenroll/receipt.h"
#include "companion/cspenroll/records.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspreconcile/records.h"
#include "companion/cspsupervisor/enrollment_state.h"
#include "companion/cspsupervisor/historical_route.h"
#include "companion/cspvault/store.h"

namespace cspsupervisor {

enum class ReconciliationClass : int {
  kPrecommit = 0,  // in no graph
  kActive = 1,
  kPending = 2,
  kRetired = 3,
  kCollision = 4,  // in no graph, but shares an identifier with a present one
};

// A record a loader hands over for deletion, as read: its generation and
// digest become the deletion's expectation.
struct reconciliationRecord {
  cspvault::RecordID id{};
  cspvault::LoadedRecord loaded;
};

// The graph is present and names exactly this candidate (generation,
// credential identifier, login handle, enrollment, attachment, boot, binding
// record hash).
bool reconciliationCandidateMatchesGraph(const cspreconcile::Candidate& c,
                                         const cspcredentialhead::Graph& g);

// Active, pending, retired in this order; then a collision on enrollment,
// credential identifier or login handle with any present graph; else
// precommit.
ReconciliationClass classifyReconciliationCandidate(const cspreconcile::Candidate& c,
                                                    const cspcredentialhead::Head& head);

// The candidate's route evidence verifies and names what the candidate says.
// Error: ErrHistoricalGraph.
base::Error verifyReconciliationCandidateHistory(const HistoricalRouteVerifier& verifier,
                                                 const cspreconcile::Candidate& c,
                                                 const cspidentity::Binding& agent,
                                                 const cspidentity::Binding& companion);

bool bindingMatchesReconciliationCandidate(const cspenroll::OpaqueBindingRecord& b,
                                           const cspreconcile::Candidate& c);
bool receiptMatchesReconciliationCandidate(const cspenroll::AuthorizedReceiptBody& r,
                                           const cspreconcile::Candidate& c);
bool precommitStateMatchesCandidate(const vaultEnrollmentState& s,
                                    const cspreconcile::Candidate& c);

// Every record the graph names is there with its purpose, the credential
// records and (when named) the receipt match the candidate. With `collector`
// each record read is appended to it. Errors: ErrReconcileGraphState;
// ErrReconcileGraphIncomplete; ErrPendingReceiptMissing;
// ErrReconcileGraphRecord; ErrReconcileCredentialGraph; ErrReconcileReceipt.
base::Error validateCommittedCandidateGraph(const cspvault::Store& store,
                                            base::ByteView companionPublic, bool pending,
                                            std::vector<reconciliationRecord>* collector,
                                            const cspcredentialhead::Graph& g,
                                            const cspreconcile::Candidate& c);

// The retired graph. Its records were deleted when the generation after it
// became active, so a vault that holds none of them has nothing left to
// compare: the graph's own shape is checked and the head's match and the
// route evidence stand alone. While any of its records is still stored, the
// graph is checked as an active one. Errors: validateCommittedCandidateGraph's
// (ErrReconcileGraphRecord also when a record cannot be read).
base::Error validateRetiredCandidateGraph(const cspvault::Store& store,
                                          base::ByteView companionPublic,
                                          const cspcredentialhead::Graph& g,
                                          const cspreconcile::Candidate& c);

struct LoadedCandidateGraph {
  std::vector<reconciliationRecord> Records;
  bool Found = false;  // precommit only: consent record and state exist
  reconciliationRecord Audit;
};

// The pending graph checked and all its records (six: no channel slot),
// with its consent audit. Errors: validateCommittedCandidateGraph's;
// ErrReconcileAudit.
base::Result<LoadedCandidateGraph> validateAndLoadPendingCandidateGraph(
    const cspvault::Store& store, base::ByteView companionPublic, const cspcredentialhead::Graph& g,
    const cspreconcile::Candidate& c);

// A never-committed enrollment: its consent record, state and consent audit
// (in this order) when they exist, Found false when neither record does.
// Errors: ErrOrphanCredentialRecord; ErrIncompletePrecommit;
// ErrPrecommitGraph; ErrPrecommitAuditUnavailable; ErrPrecommitAudit.
base::Result<LoadedCandidateGraph> validateAndLoadPrecommitCandidateGraph(
    const cspvault::Store& store, const cspreconcile::Candidate& c,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion);

}  // namespace cspsupervisor
