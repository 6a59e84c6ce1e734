// The confirmation journal: one record per stream that makes every step of a
// controller's confirmation exactly-once.
//
// A sequence of one journal is
//   free           above HighestReserved
//   reserved       RetiredThrough < s ≤ HighestReserved, no entry
//   committed      an entry, not authoritative                (Confirm)
//   authoritative  an entry, authoritative                    (FinalizeConfirmation,
//                  only while no higher sequence is authoritative)
//   retired        s ≤ RetiredThrough                         (AcknowledgeConfirmation
//                  of s or of a higher authoritative sequence)
// and never goes back. Every write expects the stream's lifecycle entry live.
#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspendpointcatalog/digest_bytes.h"
#include "companion/cspendpointcatalog/vault.h"
#include "companion/cspendpointcatalog/vault_errors.h"
#include "companion/cspendpointcatalog/vault_records.h"
#include "companion/cspwire/json_reader.h"

namespace cspendpointcatalog {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using internal::allZero;
using internal::bigEndian;
using internal::kZero;

std::string keyOf(std::string_view prefix, std::string_view label, const AttachmentID& a,
                  const BootGeneration& b, const Bytes32& epoch, std::uint64_t sequence) {
  const auto n = bigEndian(sequence);
  const auto d = base::crypto::Sha256({base::AsBytes(label), kZero, a, b, epoch, n});
  return std::string(prefix) + base::ToHex(d);
}

bool validJSON(base::ByteView bytes) {
  const std::string_view text = base::AsString(bytes);
  cspwire::jsondetail::JSONReader r(text);
  return r.BeginValue(0) && r.SkipValue(0) && r.AtEnd();
}

bool validResult(const base::NullableBytes& b) {
  return !b.IsNull() && b.size() >= 1 && b.size() <= kMaxCanonicalResult && validJSON(b.view());
}

bool expectedKeyDigest(const vaultConfirmationJournal& j, std::uint64_t sequence,
                       const Bytes32& digest) {
  const auto want = ConfirmationReceiptKeyDigest(
      ConfirmationIdempotencyKey(j.AttachmentID, j.BootGeneration, j.ConfirmationEpoch, sequence));
  return !allZero(digest) && base::crypto::ConstantTimeEqual(want, digest);
}

// The fields a request, an entry and the latest authority share.
template <typename A, typename B>
bool sameConfirmation(const A& x, const B& y) {
  return x.Sequence == y.Sequence && x.ReceiptKeyDigest == y.ReceiptKeyDigest &&
         x.OperationDigest == y.OperationDigest && x.ChannelSlotID == y.ChannelSlotID &&
         x.ChannelGeneration == y.ChannelGeneration && x.CatalogVersion == y.CatalogVersion &&
         x.CatalogDigest == y.CatalogDigest;
}

bool entryMatches(const vaultConfirmationEntry& e, const ConfirmationRequest& r) {
  return e.ReceiptKeyDigest == r.ReceiptKeyDigest && e.OperationDigest == r.OperationDigest &&
         e.ChannelSlotID == r.ChannelSlotID && e.ChannelGeneration == r.ChannelGeneration &&
         e.CatalogVersion == r.CatalogVersion && e.CatalogDigest == r.CatalogDigest &&
         e.Route == kRouteDirectCompanion && e.MobileDetachReady;
}

base::Error validateRequest(const ConfirmationRequest& r) {
  const bool ok = !allZero(r.AttachmentID) && !allZero(r.BootGeneration) &&
                  !allZero(r.ChannelSlotID) && !allZero(r.CatalogDigest) &&
                  !allZero(r.ReceiptKeyDigest) && !allZero(r.OperationDigest) &&
                  r.ChannelGeneration >= 1 && r.ChannelGeneration <= kMaxConfirmationNumber &&
                  r.CatalogVersion <= kMaxConfirmationNumber &&
                  r.ConfirmationEpoch == confirmationEpoch(r.AttachmentID, r.BootGeneration) &&
                  r.ConfirmationSequence >= 1 && r.ConfirmationSequence <= kMaxConfirmationNumber &&
                  r.MobileDetachReady && !r.CanonicalResult.empty() &&
                  r.CanonicalResult.size() <= kMaxCanonicalResult && validJSON(r.CanonicalResult) &&
                  positiveMS(r.Now);
  return ok ? base::Error() : ErrConfirmationRequest;
}

vaultConfirmationEntry* findEntry(vaultConfirmationJournal& j, std::uint64_t sequence) {
  for (auto& e : j.Current)
    if (e.Sequence == sequence) return &e;
  return nullptr;
}

}  // namespace

Bytes32 confirmationEpoch(const AttachmentID& a, const BootGeneration& b) {
  return base::crypto::Sha256({base::AsBytes("QS endpoint confirmation epoch v1"), kZero, a, b});
}

std::string ConfirmationIdempotencyKey(const AttachmentID& a, const BootGeneration& b,
                                       const Bytes32& epoch, std::uint64_t sequence) {
  return keyOf("epc1:", "QS endpoint confirmation idempotency key v2", a, b, epoch, sequence);
}

std::string ConfirmationAckIdempotencyKey(const AttachmentID& a, const BootGeneration& b,
                                          const Bytes32& epoch, std::uint64_t sequence) {
  return keyOf("epa1:", "QS endpoint confirmation ack idempotency key v1", a, b, epoch, sequence);
}

Bytes32 ConfirmationReceiptKeyDigest(std::string_view key) {
  const auto n = bigEndian(key.size());
  return base::crypto::Sha256({base::AsBytes("QS endpoint confirmation receipt key digest v1"),
                               kZero, n, base::AsBytes(key)});
}

base::Error validateConfirmationJournal(const vaultConfirmationJournal& j) {
  if (j.Domain != kJournalDomain || allZero(j.AttachmentID) || allZero(j.BootGeneration) ||
      j.ConfirmationEpoch != confirmationEpoch(j.AttachmentID, j.BootGeneration) ||
      j.RetiredThrough > j.HighestReserved || j.HighestReserved > kMaxConfirmationNumber ||
      j.Current.size() > kMaxConfirmationEntries || j.UpdatedAtUnixMS == 0)
    return ErrJournalHeader;
  std::uint64_t previous = 0;
  for (const auto& e : j.Current) {
    const bool ok =
        e.Sequence > j.RetiredThrough && e.Sequence <= j.HighestReserved && e.Sequence > previous &&
        expectedKeyDigest(j, e.Sequence, e.ReceiptKeyDigest) && !allZero(e.OperationDigest) &&
        !allZero(e.ChannelSlotID) && !allZero(e.CatalogDigest) && e.ChannelGeneration >= 1 &&
        e.ChannelGeneration <= kMaxConfirmationNumber &&
        e.CatalogVersion <= kMaxConfirmationNumber && e.Route == kRouteDirectCompanion &&
        e.MobileDetachReady && validResult(e.CanonicalResult) && e.CommittedAtUnixMS >= 1 &&
        e.CommittedAtUnixMS <= j.UpdatedAtUnixMS;
    if (!ok) return ErrJournalEntry;
    previous = e.Sequence;
  }
  if (const auto& a = j.LatestAuthority) {
    const bool ok = a->Sequence >= 1 && a->Sequence <= j.HighestReserved &&
                    expectedKeyDigest(j, a->Sequence, a->ReceiptKeyDigest) &&
                    !allZero(a->OperationDigest) && !allZero(a->ChannelSlotID) &&
                    !allZero(a->CatalogDigest) && a->ChannelGeneration >= 1 &&
                    a->ChannelGeneration <= kMaxConfirmationNumber &&
                    a->CatalogVersion <= kMaxConfirmationNumber &&
                    a->Route == kRouteDirectCompanion && a->MobileDetachReady &&
                    a->AuthoritativeAtUnixMS >= 1 && a->AuthoritativeAtUnixMS <= j.UpdatedAtUnixMS;
    if (!ok) return ErrJournalAuthority;
    if (a->Sequence > j.RetiredThrough) {
      const bool found = std::any_of(j.Current.begin(), j.Current.end(), [&](const auto& e) {
        return e.Authoritative && sameConfirmation(e, *a);
      });
      if (!found) return ErrJournalAuthorityEntry;
    }
  }
  std::uint64_t highestAuthoritative = 0;
  for (const auto& e : j.Current)
    if (e.Authoritative) highestAuthoritative = std::max(highestAuthoritative, e.Sequence);
  if (highestAuthoritative != 0 &&
      (!j.LatestAuthority || j.LatestAuthority->Sequence != highestAuthoritative))
    return ErrJournalAuthorityNotMaximal;
  if (j.RetiredThrough != 0 &&
      (!j.LatestAuthority || j.LatestAuthority->Sequence < j.RetiredThrough))
    return ErrJournalRetiredAuthority;
  return base::Error();
}

vaultConfirmationJournal newConfirmationJournal(std::uint64_t nowMS, const AttachmentID& a,
                                                const BootGeneration& b) {
  return vaultConfirmationJournal{
      std::string(kJournalDomain), a, b, confirmationEpoch(a, b), 0, 0, {}, std::nullopt, nowMS};
}

void advanceConfirmationJournalTime(vaultConfirmationJournal& j, base::WallTime t) {
  if (auto ms = positiveMS(t); ms && *ms > j.UpdatedAtUnixMS) j.UpdatedAtUnixMS = *ms;
}

base::Result<base::Bytes> marshalConfirmationJournal(const vaultConfirmationJournal& j) {
  if (base::Error err = validateConfirmationJournal(j)) return base::Fail(err);
  return cspwire::Marshal(j);
}

base::Result<loadedJournal> loadConfirmationJournal(const cspvault::Store& store,
                                                    const AttachmentID& a, const BootGeneration& b,
                                                    base::WallTime now) {
  if (!store.present() || allZero(a) || allZero(b) || !positiveMS(now))
    return base::Fail(ErrConfirmationRejected);
  auto read = store.GetChecked(journalRecordID(a, b));
  if (!read) return base::Fail(read.error());
  loadedJournal out;
  if (!*read) return out;
  out.record = std::move(**read);
  out.found = true;
  if (out.record.AAD.Purpose != cspvault::Purpose(kPurposeCatalog))
    return base::Fail(ErrConfirmationRejected);
  if (out.record.AAD.SchemaVersion != kSchemaJournal) return base::Fail(cspvault::ErrResetRequired);
  if (cspwire::UnmarshalExact(out.record.Plaintext.view(), out.journal) ||
      validateConfirmationJournal(out.journal) || out.journal.AttachmentID != a ||
      out.journal.BootGeneration != b)
    return base::Fail(ErrConfirmationRejected);
  return out;
}

namespace {

// One journal write: the put and the expectations in the order given.
base::Error commitJournal(cspvault::Store& store, const AttachmentID& a, const BootGeneration& b,
                          const vaultConfirmationJournal& journal,
                          std::vector<cspvault::Expectation> expectations, base::WallTime at) {
  auto encoded = marshalConfirmationJournal(journal);
  if (!encoded) return encoded.error();
  cspvault::Transaction tx;
  tx.Puts.push_back(cspvault::Put{journalRecordID(a, b), cspvault::Purpose(kPurposeCatalog),
                                  kSchemaJournal, base::SecretBytes(*encoded)});
  base::Wipe(*encoded);
  tx.Expectations = std::move(expectations);
  tx.Timestamp = at;
  return store.Commit(tx);
}

cspvault::Expectation journalExpectation(const AttachmentID& a, const BootGeneration& b,
                                         const loadedJournal& j) {
  return j.found ? expectLoaded(journalRecordID(a, b), j.record)
                 : expectAbsent(journalRecordID(a, b));
}

// The catalog checks of Confirm and FinalizeConfirmation: the state as loaded
// when it still holds the request's version and digest and "companion" is
// available.
base::Result<vaultGraph> confirmableCatalog(const cspvault::Store& store,
                                            const ConfirmationRequest& r) {
  auto graph = loadGraph(store, r.AttachmentID, r.BootGeneration);
  if (!graph || !graph->exists || graph->state.CatalogVersion != r.CatalogVersion ||
      graph->state.CatalogDigest != r.CatalogDigest)
    return base::Fail(ErrConfirmationRejected);
  const bool available = std::any_of(
      graph->state.Entries.begin(), graph->state.Entries.end(),
      [](const Entry& e) { return e.Endpoint == "companion" && e.State == kStateAvailable; });
  if (!available) return base::Fail(ErrConfirmationRejected);
  return graph;
}

}  // namespace

base::Result<ConfirmationReservation> VaultStream::ReserveConfirmationSequence(
    base::WallTime now, const cspendpointcatalog::Snapshot& snapshot) {
  if (!present() || !positiveMS(now) || snapshot.AttachmentID != attachment_ ||
      snapshot.BootGeneration != boot_ || allZero(snapshot.CatalogDigest))
    return base::Fail(ErrConfirmationRejected);
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = loadGraph(store_, attachment_, boot_);
    if (!graph || !graph->exists || graph->state.CatalogVersion != snapshot.CatalogVersion ||
        graph->state.CatalogDigest != snapshot.CatalogDigest)
      return base::Fail(ErrConfirmationRejected);
    auto loaded = loadConfirmationJournal(store_, attachment_, boot_, now);
    if (!loaded) return base::Fail(loaded.error());
    vaultConfirmationJournal j = loaded->found
                                     ? loaded->journal
                                     : newConfirmationJournal(*positiveMS(now), attachment_, boot_);
    if (j.HighestReserved >= kMaxConfirmationNumber) return base::Fail(ErrConfirmationQuota);
    ++j.HighestReserved;
    advanceConfirmationJournalTime(j, now);
    if (base::Error err = validateConfirmationJournal(j)) return base::Fail(err);
    auto lifecycle = activeVaultLifecycleExpectation(store_, attachment_, boot_);
    if (!lifecycle) return base::Fail(lifecycle.error());
    base::Error err =
        commitJournal(store_, attachment_, boot_, j,
                      {expectLoaded(catalogRecordID(attachment_, boot_), graph->stateRecord),
                       *lifecycle, journalExpectation(attachment_, boot_, *loaded)},
                      now);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    if (err) return base::Fail(err);
    return ConfirmationReservation{j.ConfirmationEpoch, j.HighestReserved};
  }
  return base::Fail(ErrReservationCAS);
}

base::Error VaultStream::ConfirmationSequenceActive(const Bytes32& epoch, std::uint64_t sequence,
                                                    base::WallTime now) {
  if (allZero(epoch) || sequence == 0 || now.IsZero()) return ErrConfirmationRejected;
  std::lock_guard lock(mu_);
  auto loaded = loadConfirmationJournal(store_, attachment_, boot_, now);
  if (!loaded || !loaded->found || loaded->journal.ConfirmationEpoch != epoch ||
      sequence <= loaded->journal.RetiredThrough || sequence > loaded->journal.HighestReserved)
    return ErrConfirmationRejected;
  return base::Error();
}

base::Result<base::Bytes> VaultStream::ReconcileConfirmation(const ConfirmationRequest& r) {
  if (validateRequest(r) || r.AttachmentID != attachment_ || r.BootGeneration != boot_)
    return base::Fail(ErrConfirmationRejected);
  std::lock_guard lock(mu_);
  auto loaded = loadConfirmationJournal(store_, attachment_, boot_, r.Now);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->found) return base::Fail(ErrConfirmationNotFound);
  if (r.ConfirmationSequence <= loaded->journal.RetiredThrough)
    return base::Fail(ErrConfirmationCollision);
  const vaultConfirmationEntry* e = findEntry(loaded->journal, r.ConfirmationSequence);
  if (e == nullptr) return base::Fail(ErrConfirmationNotFound);
  if (!entryMatches(*e, r)) return base::Fail(ErrConfirmationCollision);
  if (!e->Authoritative) return base::Fail(ErrConfirmationNotFound);
  return base::ToBytes(e->CanonicalResult.view());
}

base::Result<ConfirmationResult> VaultStream::Confirm(const ConfirmationRequest& r) {
  if (validateRequest(r) || r.AttachmentID != attachment_ || r.BootGeneration != boot_)
    return base::Fail(ErrConfirmationRejected);
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = confirmableCatalog(store_, r);
    if (!graph) return base::Fail(graph.error());
    auto loaded = loadConfirmationJournal(store_, attachment_, boot_, r.Now);
    if (!loaded) return base::Fail(loaded.error());
    vaultConfirmationJournal& j = loaded->journal;
    if (!loaded->found || j.ConfirmationEpoch != r.ConfirmationEpoch ||
        r.ConfirmationSequence <= j.RetiredThrough || r.ConfirmationSequence > j.HighestReserved)
      return base::Fail(ErrConfirmationCollision);
    if (const vaultConfirmationEntry* e = findEntry(j, r.ConfirmationSequence)) {
      if (!entryMatches(*e, r)) return base::Fail(ErrConfirmationCollision);
      return ConfirmationResult{base::ToBytes(e->CanonicalResult.view()), true};
    }
    if (j.Current.size() >= kMaxConfirmationEntries) return base::Fail(ErrConfirmationQuota);
    j.Current.push_back(vaultConfirmationEntry{
        r.ConfirmationSequence, r.ReceiptKeyDigest, r.OperationDigest, r.ChannelSlotID,
        r.ChannelGeneration, r.CatalogVersion, r.CatalogDigest, std::string(kRouteDirectCompanion),
        true, false, base::NullableBytes(r.CanonicalResult), *positiveMS(r.Now)});
    std::sort(j.Current.begin(), j.Current.end(),
              [](const auto& x, const auto& y) { return x.Sequence < y.Sequence; });
    advanceConfirmationJournalTime(j, r.Now);
    if (base::Error err = validateConfirmationJournal(j)) return base::Fail(err);
    auto lifecycle = activeVaultLifecycleExpectation(store_, attachment_, boot_);
    if (!lifecycle) return base::Fail(lifecycle.error());
    base::Error err =
        commitJournal(store_, attachment_, boot_, j,
                      {expectLoaded(catalogRecordID(attachment_, boot_), graph->stateRecord),
                       *lifecycle, journalExpectation(attachment_, boot_, *loaded)},
                      r.Now);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    if (err) return base::Fail(err);
    return ConfirmationResult{r.CanonicalResult, false};
  }
  return base::Fail(ErrConfirmCAS);
}

base::Error VaultStream::FinalizeConfirmation(const ConfirmationRequest& r) {
  if (validateRequest(r) || r.AttachmentID != attachment_ || r.BootGeneration != boot_)
    return ErrConfirmationRejected;
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    auto graph = confirmableCatalog(store_, r);
    if (!graph) return graph.error();
    auto loaded = loadConfirmationJournal(store_, attachment_, boot_, r.Now);
    if (!loaded) return loaded.error();
    vaultConfirmationJournal& j = loaded->journal;
    if (!loaded->found) return ErrConfirmationNotFound;
    if (j.ConfirmationEpoch != r.ConfirmationEpoch || r.ConfirmationSequence <= j.RetiredThrough ||
        r.ConfirmationSequence > j.HighestReserved)
      return ErrConfirmationCollision;
    vaultConfirmationEntry* e = findEntry(j, r.ConfirmationSequence);
    if (e == nullptr) return ErrConfirmationNotFound;
    if (!entryMatches(*e, r)) return ErrConfirmationCollision;
    if (e->Authoritative) return base::Error();
    if (j.LatestAuthority && j.LatestAuthority->Sequence > r.ConfirmationSequence)
      return ErrConfirmationRejected;
    e->Authoritative = true;
    j.LatestAuthority = vaultLatestConfirmationAuthority{
        e->Sequence,          e->ReceiptKeyDigest, e->OperationDigest, e->ChannelSlotID,
        e->ChannelGeneration, e->CatalogVersion,   e->CatalogDigest,   e->Route,
        e->MobileDetachReady, *positiveMS(r.Now)};
    advanceConfirmationJournalTime(j, r.Now);
    if (base::Error err = validateConfirmationJournal(j)) return err;
    auto lifecycle = activeVaultLifecycleExpectation(store_, attachment_, boot_);
    if (!lifecycle) return lifecycle.error();
    base::Error err =
        commitJournal(store_, attachment_, boot_, j,
                      {expectLoaded(catalogRecordID(attachment_, boot_), graph->stateRecord),
                       *lifecycle, journalExpectation(attachment_, boot_, *loaded)},
                      r.Now);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  return ErrAuthorityCAS;
}

base::Result<bool> VaultStream::ConfirmationAckEligible(const Bytes32& epoch,
                                                        std::uint64_t sequence,
                                                        base::WallTime now) {
  if (allZero(epoch) || sequence == 0 || now.IsZero()) return base::Fail(ErrConfirmationRejected);
  std::lock_guard lock(mu_);
  auto loaded = loadConfirmationJournal(store_, attachment_, boot_, now);
  if (!loaded || !loaded->found || loaded->journal.ConfirmationEpoch != epoch ||
      sequence > loaded->journal.HighestReserved)
    return base::Fail(ErrConfirmationRejected);
  if (sequence <= loaded->journal.RetiredThrough) return true;
  const vaultConfirmationEntry* e = findEntry(loaded->journal, sequence);
  if (e == nullptr || !e->Authoritative) return base::Fail(ErrConfirmationRejected);
  return true;
}

base::Error VaultStream::AcknowledgeConfirmation(const ConfirmationAckRequest& r) {
  if (r.AttachmentID != attachment_ || r.BootGeneration != boot_ || allZero(r.ConfirmationEpoch) ||
      r.ConfirmationSequence < 1 || r.ConfirmationSequence > kMaxConfirmationNumber ||
      !positiveMS(r.Now) || r.Deadline.IsZero() || !r.Current || !(r.Now < r.Deadline))
    return ErrConfirmationRejected;
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < kVaultAttempts; ++attempt) {
    const base::WallTime first = r.Current();
    if (!(first < r.Deadline)) return ErrConfirmationRejected;
    auto loaded = loadConfirmationJournal(store_, attachment_, boot_, first);
    if (!loaded || !loaded->found || loaded->journal.ConfirmationEpoch != r.ConfirmationEpoch)
      return ErrConfirmationRejected;
    vaultConfirmationJournal& j = loaded->journal;
    if (r.ConfirmationSequence <= j.RetiredThrough) return base::Error();
    const vaultConfirmationEntry* e = findEntry(j, r.ConfirmationSequence);
    if (r.ConfirmationSequence > j.HighestReserved || e == nullptr || !e->Authoritative)
      return ErrConfirmationRejected;
    std::erase_if(j.Current, [&](const vaultConfirmationEntry& x) {
      return x.Sequence <= r.ConfirmationSequence;
    });
    j.RetiredThrough = r.ConfirmationSequence;
    auto lifecycle = activeVaultLifecycleExpectation(store_, attachment_, boot_);
    if (!lifecycle) return lifecycle.error();
    const base::WallTime second = r.Current();
    if (!(second < r.Deadline)) return ErrConfirmationRejected;
    advanceConfirmationJournalTime(j, second);
    base::Error err =
        commitJournal(store_, attachment_, boot_, j,
                      {journalExpectation(attachment_, boot_, *loaded), *lifecycle}, second);
    if (base::Is(err, cspvault::ErrExpectationConflict)) continue;
    return err;
  }
  // The same text as the quota: callers answer both as a retryable busy state.
  return ErrConfirmationQuota;
}

}  // namespace cspendpointcatalog
