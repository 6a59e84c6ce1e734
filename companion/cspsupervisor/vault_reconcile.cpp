// Prepared enrollment reconciliation: every candidate of a verified request
// settled against the credential head in one commit.
#include <algorithm>
#include <map>
#include <set>

#include "base/ct.h"
#include "companion/cspreconcile/reconcile.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/reconcile_errors.h"
#include "companion/cspsupervisor/reconcile_graph.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {
namespace {

using cspreconcile::Candidate;

bool Same(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

ReconcileID ToID(base::ByteView b) {
  ReconcileID id{};
  std::copy_n(b.begin(), std::min(b.size(), id.size()), id.begin());
  return id;
}

// A response issued at `now` must fall inside the request's own window: it
// is issued before the deadline (a window never ends where it starts), and
// the deadline lies at most kMaxWindowMS away.
bool Answerable(const cspreconcile::RequestBody& request, base::WallTime now) {
  auto ms = now.UnixMillis();
  if (!ms || *ms <= 0) return false;
  const auto at = static_cast<std::uint64_t>(*ms);
  return request.DeadlineMS > at && request.DeadlineMS - at <= cspreconcile::kMaxWindowMS;
}

bool Admitted(std::span<const Candidate> candidates, base::ByteView priv,
              const cspreconcile::RequestBody& request, base::ByteView digest,
              const cspidentity::Binding& agent, const cspidentity::Binding& companion,
              base::WallTime now, bool hasStore) {
  return hasStore && !now.IsZero() && digest.size() == 32 && !base::crypto::IsAllZero(digest) &&
         priv.size() == 64 && cspidentity::ValidAgentCompanionPair(agent, companion) &&
         Same(agent.Fingerprint, request.AgentFingerprint) &&
         Same(companion.Fingerprint, request.CompanionFingerprint) &&
         companion.IdentityKey.size() == 32 && Same(companion.IdentityKey, priv.subspan(32)) &&
         !cspreconcile::ValidateCandidateBatch(candidates, request);
}

cspreconcile::HeadSnapshot Snapshot(base::ByteView encoding, const cspvault::LoadedRecord* record) {
  cspreconcile::HeadSnapshot s;
  s.Head = base::NullableBytes(encoding);
  if (record != nullptr) {
    s.RecordGeneration = record->AAD.RecordGeneration;
    s.CommittedDigest = base::NullableBytes(base::ByteView(record->Digest));
  }
  return s;
}

void Join(std::map<cspvault::RecordID, cspvault::LoadedRecord>& deletions,
          std::vector<reconciliationRecord>& records) {
  for (reconciliationRecord& r : records) deletions.emplace(r.id, std::move(r.loaded));
}

}  // namespace

base::Error VaultPersistence::commitCompanionPreparedReconciliation(
    const cspvault::Transaction& tx) {
  if (!commit_) return ErrReconcileCommitUnavailable;
  base::Error err = commit_(tx);
  if (!err) return err;
  if (base::Is(err, cspvault::ErrPublicationOutcomeUnknown)) return err;
  return ErrReconcileCAS;
}

base::Result<VaultPersistence::Reconciled> VaultPersistence::ReconcilePreparedEnrollments(
    std::span<const Candidate> candidates, base::ByteView companionPrivate,
    const cspreconcile::RequestBody& request, base::ByteView requestDigest,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!Admitted(candidates, companionPrivate, request, requestDigest, agent, companion, now,
                store_.present()))
    return base::Fail(ErrReconcileRejected);
  // Settling candidates and then sending nothing would leave the agent as
  // unsure as before, with its enrollments gone.
  if (!Answerable(request, now)) return base::Fail(ErrReconcileResponse);

  for (const Candidate& c : candidates)
    if (verifyReconciliationCandidateHistory(history_, c, agent, companion))
      return base::Fail(ErrReconcileHistory);

  auto loaded = loadCompanionCredentialHead(store_, agent.Realm.text(), agent.Fingerprint,
                                            companion.Fingerprint);
  if (!loaded) return base::Fail(loaded.error());
  LoadedHead& head = *loaded;
  auto beforeEncoding = cspcredentialhead::Encode(head.Head);
  if (!beforeEncoding) return base::Fail(beforeEncoding.error());
  base::SecretBytes before(*beforeEncoding);
  base::Wipe(*beforeEncoding);
  auto decodedBefore = cspcredentialhead::Decode(before.view());
  if (!decodedBefore) return base::Fail(decodedBefore.error());
  const cspcredentialhead::Head& headBefore = *decodedBefore;
  const cspreconcile::HeadSnapshot snapshotBefore =
      Snapshot(before.view(), head.Exists ? &head.Loaded : nullptr);

  if (headBefore.Pending.Generation != 0 &&
      std::ranges::none_of(candidates, [&](const Candidate& c) {
        return reconciliationCandidateMatchesGraph(c, headBefore.Pending);
      }))
    return base::Fail(ErrForeignPending);

  const base::ByteView companionPublic(companion.IdentityKey);
  std::map<cspvault::RecordID, cspvault::LoadedRecord> deletions;
  std::set<ReconcileID> cleanupAttachments;
  std::vector<cspreconcile::Outcome> outcomes;
  std::uint64_t closure = head.Head.ClosedThroughGeneration;
  for (const Candidate& c : candidates) {
    auto digest = cspreconcile::CandidateDigest(c);
    if (!digest) return base::Fail(ErrReconcileRejected);
    cspreconcile::Outcome outcome;
    outcome.CandidateDigest = base::NullableBytes(base::ByteView(*digest));
    const ReconciliationClass cls = classifyReconciliationCandidate(c, headBefore);
    switch (cls) {
      case ReconciliationClass::kPrecommit: {
        auto graph = validateAndLoadPrecommitCandidateGraph(store_, c, agent, companion);
        if (!graph) return base::Fail(graph.error());
        if (graph->Found) {
          if (base::Error err = head.Head.ArchiveAudit(c.CredentialGeneration, graph->Audit.id,
                                                       base::ByteView(graph->Audit.loaded.Digest)))
            return base::Fail(err);
          Join(deletions, graph->Records);
        }
        outcome.State = std::string(cspreconcile::kStateDefinitelyNotApplied);
        cleanupAttachments.insert(ToID(c.AttachmentID));
        break;
      }
      case ReconciliationClass::kActive: {
        if (base::Error err = validateCommittedCandidateGraph(store_, companionPublic, false,
                                                              nullptr, headBefore.Active, c))
          return base::Fail(err);
        outcome.State = std::string(cspreconcile::kStateActiveCommitted);
        outcome.Active = cspreconcile::activeGraphFromCredential(headBefore.Active);
        break;
      }
      case ReconciliationClass::kRetired: {
        if (base::Error err =
                validateRetiredCandidateGraph(store_, companionPublic, headBefore.Retired, c))
          return base::Fail(err);
        outcome.State = std::string(cspreconcile::kStateDefinitelyNotApplied);
        cleanupAttachments.insert(ToID(c.AttachmentID));
        break;
      }
      case ReconciliationClass::kPending: {
        auto graph =
            validateAndLoadPendingCandidateGraph(store_, companionPublic, headBefore.Pending, c);
        if (!graph) return base::Fail(graph.error());
        if (base::Error err = head.Head.ArchiveAudit(c.CredentialGeneration, graph->Audit.id,
                                                     base::ByteView(graph->Audit.loaded.Digest)))
          return base::Fail(err);
        Join(deletions, graph->Records);
        head.Head.Pending = cspcredentialhead::Graph{};
        outcome.State = std::string(cspreconcile::kStatePendingCleared);
        cleanupAttachments.insert(ToID(c.AttachmentID));
        break;
      }
      case ReconciliationClass::kCollision:
        return base::Fail(ErrReconcileCollision);
      default:
        return base::Fail(ErrReconcileClassification);
    }
    outcomes.push_back(std::move(outcome));
    closure = std::max(closure, c.CredentialGeneration);
  }
  if (head.Head.Pending.Generation != 0) return base::Fail(ErrPendingNotCleared);
  if (closure != 0)
    if (base::Error err = head.Head.CloseThrough(closure)) return base::Fail(err);

  auto afterEncoding = cspcredentialhead::Encode(head.Head);
  if (!afterEncoding) return base::Fail(afterEncoding.error());
  base::SecretBytes after(*afterEncoding);
  base::Wipe(*afterEncoding);

  auto cleanup =
      makePreparedReconciliationCleanup(cleanupAttachments, deletions, now, requestDigest);
  if (!cleanup) return base::Fail(cleanup.error());
  base::SecretBytes cleanupEncoding(cleanup->Encoded);
  base::Wipe(cleanup->Encoded);
  auto audit = makePreparedReconciliationAudit(
      before.view(), after.view(), head.Head.ClosedThroughGeneration, requestDigest, outcomes, now);
  if (!audit) return base::Fail(audit.error());
  base::SecretBytes auditEncoding(audit->Encoded);
  base::Wipe(audit->Encoded);
  if (base::Error err =
          head.Head.ArchiveAudit(closure, audit->ID, base::crypto::Sha256(auditEncoding.view())))
    return base::Fail(err);
  auto finalEncoding = cspcredentialhead::Encode(head.Head);
  if (!finalEncoding) return base::Fail(finalEncoding.error());
  base::SecretBytes finalHead(*finalEncoding);
  base::Wipe(*finalEncoding);

  // Both identifiers derive from the request digest alone: a request is
  // settled at most once.
  for (const cspvault::RecordID& id : {cleanup->Value.IntentID, audit->ID}) {
    auto existing = read(id);
    if (!existing) return base::Fail(existing.error());
    if (*existing) return base::Fail(ErrReconcileRecordCollision);
  }

  cspvault::Transaction tx;
  tx.Puts.push_back({head.ID, cspvault::Purpose(kCredentialHeadKind.Purpose),
                     kCredentialHeadKind.SchemaVersion, finalHead.Clone()});
  tx.Puts.push_back({audit->ID, cspvault::Purpose(kReconciliationAuditKind.Purpose),
                     kReconciliationAuditKind.SchemaVersion, auditEncoding.Clone()});
  tx.Puts.push_back({cleanup->Value.IntentID, cspvault::Purpose(kReconciliationCleanupKind.Purpose),
                     kReconciliationCleanupKind.SchemaVersion, cleanupEncoding.Clone()});
  tx.Expectations.push_back(head.Expect());
  for (const auto& [id, record] : deletions) {  // ascending by bytes
    tx.Deletes.push_back(id);
    tx.Expectations.push_back({id, true, record.AAD.RecordGeneration, record.Digest});
  }
  tx.Timestamp = now;

  auto m = manifest();
  if (!m) return base::Fail(m.error());
  const std::size_t tombstones = m->Tombstones ? m->Tombstones->size() : 0;
  if (tombstones + deletions.size() + 1 > cspvault::kMaxManifestTombstones)
    return base::Fail(ErrReconcileTombstones);

  if (base::Error err = commitCompanionPreparedReconciliation(tx)) return base::Fail(err);

  auto published = read(head.ID);
  if (!published || !*published ||
      (*published)->AAD.Purpose.text() != kCredentialHeadKind.Purpose ||
      !Same((*published)->Plaintext.view(), finalHead.view()))
    return base::Fail(ErrReconcilePublication);
  const cspreconcile::HeadSnapshot snapshotAfter = Snapshot(finalHead.view(), &**published);

  auto response = cspreconcile::NewResponse(
      snapshotBefore, cspreconcile::VerifiedRequest{request, ToID(requestDigest)}, snapshotAfter,
      outcomes, now, companionPrivate);
  if (!response) return base::Fail(ErrReconcileResponse);
  return Reconciled{std::move(*response), std::move(cleanup->Value)};
}

}  // namespace cspsupervisor
