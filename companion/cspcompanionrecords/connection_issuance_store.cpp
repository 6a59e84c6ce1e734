#include "companion/cspcompanionrecords/connection_issuance_store.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519_once.h"
#include "companion/cspvault/format.h"
#include "companion/cspvault/store_errors.h"

namespace cspcompanionrecords {
namespace {

namespace cci = cspconnectioninfo;

constexpr std::uint64_t kNanosPerMS = 1000000;

bool same(base::ByteView a, base::ByteView b) { return base::crypto::ConstantTimeEqual(a, b); }

std::uint64_t nowMS(const issuanceSample& s) { return std::uint64_t(issuanceUnixMS(s.wall)); }

// The later of the sample's wall time and the record's high-water.
std::uint64_t laterOf(const issuanceSample& s, const connectionIssuanceRecord& r) {
  return std::max(nowMS(s), r.GreatestSeenWallMS);
}

// c + (expiresAt − m) ms, when the remaining time is 0 to 5 minutes and the
// sum fits.
base::Result<std::uint64_t> deadlineFrom(std::int64_t c, std::uint64_t expiresAtMS, std::uint64_t m,
                                         const base::Error& failure) {
  if (c < 0 || expiresAtMS < m) return base::Fail(failure);
  const std::uint64_t r = expiresAtMS - m;
  if (r > kIssuanceMaxLifetimeMS) return base::Fail(failure);
  const std::uint64_t d = std::uint64_t(c) + r * kNanosPerMS;
  if (d > kIssuanceMaxCounter) return base::Fail(failure);
  return d;
}

bool validHeader(const cspvault::Header& h) {
  return h.Domain == "QS portable vault v1" && h.Version == 1 && h.PackageID.size() == 32 &&
         !base::crypto::IsAllZero(h.PackageID) && h.KDF == "argon2id-v19-3-65536-4" &&
         h.TimeCost == 3 && h.MemoryKiB == 65536 && h.Parallelism == 4 &&
         h.MasterSalt.size() == 16 && h.HeaderGeneration == 1 &&
         h.CreatedAtMS <= kIssuanceMaxCounter;
}

}  // namespace

base::Result<std::unique_ptr<connectionIssuanceStore>> newConnectionIssuanceStore(
    cspvault::Store vault, std::shared_ptr<std::mutex> lock, base::Random* random,
    std::shared_ptr<continuous::Clock> continuousClock, continuous::WallTimeSource wallClock,
    base::ByteView processBootID) {
  if (!vault.present() || !lock || !continuousClock || !wallClock || processBootID.size() != 32 ||
      base::crypto::IsAllZero(processBootID))
    return base::Fail(ErrIssuanceStore);
  const cspvault::Header header = vault.Header();
  if (!validHeader(header)) return base::Fail(ErrIssuanceVault);
  std::unique_ptr<connectionIssuanceStore> store(new connectionIssuanceStore());
  store->coordinator_ = std::move(lock);
  store->vault_ = std::move(vault);
  store->packageID_ = base::Bytes(header.PackageID.begin(), header.PackageID.end());
  store->processBootID_ = base::Bytes(processBootID.begin(), processBootID.end());
  store->random_ = random ? random : &base::SystemRandom();
  store->continuous_ = std::move(continuousClock);
  store->wallClock_ = std::move(wallClock);
  return store;
}

bool connectionIssuanceStore::ownedByThisProcess(const connectionIssuanceRecord& record) const {
  return same(record.ProcessBootID, processBootID_);
}

base::Result<issuanceSample> connectionIssuanceStore::sample() const {
  if (!wallClock_ || !continuous_) return base::Fail(ErrIssuanceClockUnavailable);
  // Wall first: WallTime is Unix milliseconds and carries no monotonic part.
  base::WallTime wall = wallClock_();
  auto c = continuous_->Now();
  if (!c || wall.IsZero() || issuanceUnixMS(wall) < 0 || *c < 0)
    return base::Fail(ErrIssuanceClock);
  const std::int64_t ms = issuanceUnixMS(wall);
  std::int64_t latest = wallHighWaterMS_.load();
  while (latest < ms && !wallHighWaterMS_.compare_exchange_weak(latest, ms)) {
  }
  if (latest > ms) {
    if (latest - ms <= kIssuanceWallSettleMS) {
      wall = base::WallTime::FromUnixMillis(latest);
    } else {
      wallHighWaterMS_.compare_exchange_strong(latest, ms);  // the clock's own step: follow it
    }
  }
  return issuanceSample{wall, *c};
}

cspconnectioninfo::FreshContext::ReadingSampler connectionIssuanceStore::freshSampler() const {
  return [this]() -> base::Result<cspconnectioninfo::FreshReading> {
    auto s = sample();
    if (!s) return base::Fail(s.error());
    return cspconnectioninfo::FreshReading{s->wall, base::Duration(s->continuous)};
  };
}

base::Result<loadedIssuance> connectionIssuanceStore::load() const {
  const auto& id = issuanceRecordID();
  const cspvault::RecordClass cls{cspvault::Purpose(kIssuancePurpose), kIssuanceSchemaVersion};
  auto snapshot = vault_.GetManySelected(
      std::span(&id, 1), std::span(&cls, 1),
      [](const cspvault::RecordID&, const cspvault::LoadedRecord&) -> base::Result<bool> {
        return true;
      });
  if (!snapshot) return base::Fail(snapshot.error());
  if (snapshot->Manifest.Entries) {
    for (const auto& entry : *snapshot->Manifest.Entries) {
      if (entry.Purpose.text() != kIssuancePurpose) continue;
      if (entry.SchemaVersion != kIssuanceSchemaVersion)
        return base::Fail(cspvault::ErrResetRequired);
      if (!same(entry.RecordID, id)) return base::Fail(ErrIssuanceNamespace);
    }
  }
  if (snapshot->Manifest.Tombstones)
    for (const auto& t : *snapshot->Manifest.Tombstones)
      if (t.Purpose.text() == kIssuancePurpose) return base::Fail(ErrIssuanceTombstone);

  loadedIssuance out;
  auto it = snapshot->Records.find(id);
  if (it == snapshot->Records.end()) return out;
  const cspvault::RecordAAD& aad = it->second.AAD;
  if (aad.Domain != cspvault::kRecordDomain || aad.Version != 1 ||
      !same(aad.PackageID, packageID_) || !same(aad.RecordID, id) ||
      aad.Purpose.text() != kIssuancePurpose || aad.SchemaVersion != kIssuanceSchemaVersion ||
      aad.RecordGeneration < 1 || aad.RecordGeneration > kIssuanceMaxCounter)
    return base::Fail(ErrIssuanceRecordMetadata);
  if (cspwire::UnmarshalExact(it->second.Plaintext.view(), out.record) ||
      validateIssuanceRecord(out.record))
    return base::Fail(ErrIssuanceRecord);
  out.exists = true;
  out.vaultRecord = std::move(it->second);
  return out;
}

base::Error connectionIssuanceStore::commit(bool existed, base::WallTime at,
                                            const cspvault::LoadedRecord& loaded,
                                            const connectionIssuanceRecord& record) {
  if (validateIssuanceRecord(record) || at.IsZero()) return ErrIssuanceCommit;
  auto encoded = cspwire::Marshal(record);
  if (!encoded || encoded->empty() || encoded->size() > kMaxIssuanceEncodedBytes)
    return ErrIssuanceEncoding;
  cspvault::Transaction tx;
  tx.Puts.push_back({issuanceRecordID(), cspvault::Purpose(kIssuancePurpose),
                     kIssuanceSchemaVersion, base::SecretBytes(base::ByteView(*encoded))});
  cspvault::Expectation expect{issuanceRecordID(), existed, 0, {}};
  if (existed) {
    expect.RecordGeneration = loaded.AAD.RecordGeneration;
    expect.CommittedDigest = loaded.Digest;
  }
  tx.Expectations.push_back(expect);
  tx.Timestamp = at;
  if (auto err = vault_.Commit(tx)) return err;
  capabilities_.clear();
  return base::Error();
}

base::Result<activeIssuanceLease> connectionIssuanceStore::issueCapability(
    issuanceCapabilityKind kind, const connectionIssuanceRecord& record) {
  for (const auto& [token, state] : capabilities_)
    if (state.kind == kind && state.revision == record.Revision &&
        state.ownerEpoch == record.OwnerEpoch &&
        same(state.connectionInfoID, record.ConnectionInfoID))
      return activeIssuanceLease{token};
  if (capabilities_.size() >= kMaxIssuanceCapabilities)
    return base::Fail(ErrIssuanceCapabilityLimit);
  for (int draw = 0; draw < kIssuanceCapabilityDraws; ++draw) {
    IssuanceToken token{};
    random_->Fill(token);
    if (base::crypto::IsAllZero(token) || capabilities_.contains(token)) continue;
    capabilities_.emplace(
        token, issuanceCapabilityState{
                   kind, record.Revision, record.OwnerEpoch,
                   base::Bytes(record.ConnectionInfoID.begin(), record.ConnectionInfoID.end())});
    return activeIssuanceLease{token};
  }
  return base::Fail(ErrIssuanceCapabilityCollision);
}

base::Result<issuedEnvelope> connectionIssuanceStore::handOut(
    const connectionIssuanceRecord& record) {
  auto lease = issueCapability(issuanceCapabilityKind::activeIssuance, record);
  if (!lease) return base::Fail(lease.error());
  return issuedEnvelope{base::Bytes(record.EnvelopeBytes.begin(), record.EnvelopeBytes.end()),
                        *lease};
}

base::Error connectionIssuanceStore::reconcileStartup() {
  std::lock_guard guard(*coordinator_);
  auto loaded = load();
  if (!loaded) return loaded.error();
  const connectionIssuanceRecord& r = loaded->record;
  if (!loaded->exists || r.State == kIssuanceStateTerminal) return base::Error();
  auto s = sample();
  if (!s) return s.error();
  if (ownedByThisProcess(r)) return base::Error();
  if (auto err = validateWallHighWater(s->wall, r)) return err;

  std::string_view reason;
  if (r.State == kIssuanceStatePaired) {
    reason = kIssuanceReasonPairedProcessRestarted;
  } else if ((r.State == kIssuanceStateActiveUnpaired || r.State == kIssuanceStateStopPrepared ||
              r.State == kIssuanceStateStopOutcomeUnknown) &&
             r.ExpiresAtMS < laterOf(*s, r)) {
    reason = kIssuanceReasonExpiredAfterRestart;
  } else {
    return base::Error();  // left for adoption, or for a later start ("stop_conflict")
  }
  if (r.Revision == kIssuanceMaxCounter) return ErrIssuanceStartupRevision;
  connectionIssuanceRecord next = r;
  next.Revision += 1;
  next = terminalIssuance(s->wall, reason, next);
  auto second = sample();
  if (!second || validateWallHighWater(second->wall, r))
    return ErrIssuanceStartupPrecommitFreshness;
  next.TerminalAtMS = laterOf(*second, r);
  next.GreatestSeenWallMS = next.TerminalAtMS;
  return commit(true, second->wall, loaded->vaultRecord, next);
}

base::Error connectionIssuanceStore::endForeignExpiredLocked(const loadedIssuance& loaded,
                                                             const issuanceSample& s) {
  const connectionIssuanceRecord& r = loaded.record;
  if (r.Revision == kIssuanceMaxCounter) return ErrIssuanceRestartRevision;
  connectionIssuanceRecord next = r;
  next.Revision += 1;
  next = terminalIssuance(base::WallTime::FromUnixMillis(std::int64_t(laterOf(s, r))),
                          kIssuanceReasonExpiredAfterRestart, next);
  return commit(true, s.wall, loaded.vaultRecord, next);
}

base::Result<bool> connectionIssuanceStore::hasActiveIssuanceLocked() {
  auto loaded = load();
  if (!loaded) return base::Fail(loaded.error());
  const connectionIssuanceRecord& r = loaded->record;
  if (!loaded->exists || r.State == kIssuanceStateTerminal) return false;
  if (r.State != kIssuanceStateActiveUnpaired) return base::Fail(ErrIssuanceStateBlocksReplacement);
  auto s = sample();
  if (!s || validateWallHighWater(s->wall, r)) return base::Fail(ErrIssuanceFreshness);
  // The continuous fields are readings of the owner's boot of the clock: only
  // this process's own record can be compared with this process's reading.
  // Adoption gives a foreign record a deadline on this process's clock.
  const bool own = ownedByThisProcess(r);
  if (own && std::uint64_t(s->continuous) < r.GreatestSeenContinuous)
    return base::Fail(ErrIssuanceFreshness);
  const bool wallCurrent = r.ExpiresAtMS >= nowMS(*s);
  if (wallCurrent && (!own || r.EffectiveContinuousDeadline >= std::uint64_t(s->continuous)))
    return true;
  if (!own) {
    // Expired before the first issuance after the start: ended here as
    // adoption would end it, rather than blocking every issuance until the
    // next start.
    if (auto err = endForeignExpiredLocked(*loaded, *s)) return base::Fail(err);
    return false;
  }
  if (auto err = terminalizeUnpublishedLocked(s->wall, kIssuanceReasonExpiredBeforeRefresh, r))
    return base::Fail(err);
  return false;
}

base::Result<issuedEnvelope> connectionIssuanceStore::adoptActiveAfterRestartLocked() {
  if (auto first = sample(); !first) return base::Fail(first.error());
  auto loaded = load();
  if (!loaded || !loaded->exists) return base::Fail(ErrIssuanceRestartStateUnavailable);
  auto s = sample();
  if (!s) return base::Fail(s.error());
  const connectionIssuanceRecord& r = loaded->record;
  if (r.State != kIssuanceStateActiveUnpaired)
    return base::Fail(ErrIssuanceRestartStateBlocksAdoption);

  if (ownedByThisProcess(r)) {
    if (auto err = validateCurrentIssuanceTime(s->wall, s->continuous, r)) return base::Fail(err);
    auto again = sample();
    if (!again || validateCurrentIssuanceTime(again->wall, again->continuous, r))
      return base::Fail(ErrIssuanceRestartReturnFreshness);
    return handOut(r);
  }

  if (validateWallHighWater(s->wall, r)) return base::Fail(ErrIssuanceRestartFreshness);
  if (r.ExpiresAtMS < laterOf(*s, r)) {
    if (r.Revision == kIssuanceMaxCounter) return base::Fail(ErrIssuanceRestartRevision);
    if (auto err = endForeignExpiredLocked(*loaded, *s)) return base::Fail(err);
    return base::Fail(ErrIssuanceTerminalizedAfterRestart);
  }
  if (r.OwnerEpoch == kIssuanceMaxCounter || r.Revision == kIssuanceMaxCounter)
    return base::Fail(ErrIssuanceOwnerEpoch);
  auto deadline =
      deadlineFrom(s->continuous, r.ExpiresAtMS, laterOf(*s, r), ErrIssuanceRestartDeadline);
  if (!deadline) return base::Fail(deadline.error());
  connectionIssuanceRecord adopted = r;
  adopted.Revision += 1;
  adopted.OwnerEpoch += 1;
  adopted.ProcessBootID = base::NullableBytes(base::ByteView(processBootID_));
  adopted.EffectiveContinuousDeadline = *deadline;
  adopted.GreatestSeenContinuous = std::uint64_t(s->continuous);
  adopted.GreatestSeenWallMS = laterOf(*s, r);

  auto c = sample();
  if (!c || validateWallHighWater(c->wall, r))
    return base::Fail(ErrIssuanceRestartPrecommitFreshness);
  if (r.ExpiresAtMS < laterOf(*c, r)) return base::Fail(ErrIssuanceRestartExpiredBeforeCommit);
  deadline = deadlineFrom(c->continuous, r.ExpiresAtMS, laterOf(*c, r), ErrIssuanceRestartDeadline);
  if (!deadline) return base::Fail(deadline.error());
  adopted.EffectiveContinuousDeadline = *deadline;
  adopted.GreatestSeenContinuous = std::uint64_t(c->continuous);
  adopted.GreatestSeenWallMS = std::max(adopted.GreatestSeenWallMS, nowMS(*c));
  if (auto err = commit(true, c->wall, loaded->vaultRecord, adopted)) return base::Fail(err);

  auto last = sample();
  if (last && !validateCurrentIssuanceTime(last->wall, last->continuous, adopted))
    return handOut(adopted);
  if (last)
    (void)terminalizeUnpublishedLocked(last->wall, kIssuanceReasonExpiredBeforeRestartPublish,
                                       adopted);
  return base::Fail(ErrIssuanceRestartPublishFreshness);
}

base::Result<issuedEnvelope> connectionIssuanceStore::prepareProjectedIssuanceLocked(
    const cci::IssuanceSnapshot& projection) {
  auto loaded = load();
  if (!loaded) return base::Fail(loaded.error());
  auto first = sample();
  if (!first) return base::Fail(first.error());
  const connectionIssuanceRecord& r = loaded->record;

  if (loaded->exists && r.State != kIssuanceStateTerminal) {
    if (r.State != kIssuanceStateActiveUnpaired || !recordMatchesProjection(r, projection))
      return base::Fail(ErrActiveIssuanceBlocksReplacement);
    if (!ownedByThisProcess(r)) return base::Fail(ErrIssuanceRequiresRestartAdoption);
    if (auto err = validateCurrentIssuanceTime(first->wall, first->continuous, r))
      return base::Fail(err);
    connectionIssuanceRecord current = r;
    if (nowMS(*first) > r.GreatestSeenWallMS ||
        std::uint64_t(first->continuous) > r.GreatestSeenContinuous) {
      auto s = sample();
      if (!s || validateCurrentIssuanceTime(s->wall, s->continuous, r))
        return base::Fail(ErrIssuancePrecommitFreshness);
      if (r.Revision == kIssuanceMaxCounter) return base::Fail(ErrIssuanceRevisionExhausted);
      current.GreatestSeenWallMS = std::max(r.GreatestSeenWallMS, nowMS(*s));
      current.GreatestSeenContinuous =
          std::max(r.GreatestSeenContinuous, std::uint64_t(s->continuous));
      current.Revision += 1;
      if (auto err = commit(true, s->wall, loaded->vaultRecord, current)) return base::Fail(err);
    }
    auto again = sample();
    if (!again || validateCurrentIssuanceTime(again->wall, again->continuous, current))
      return base::Fail(ErrIssuanceReturnFreshness);
    return handOut(current);
  }

  auto issue = sample();
  if (!issue || validateIssuanceProjection(issue->wall, projection))
    return base::Fail(ErrIssuancePrecommitProjection);
  if (loaded->exists && (same(r.ConnectionInfoID, projection.ConnectionInfoID) ||
                         same(r.RouteHandle, projection.RouteHandle)))
    return base::Fail(ErrIssuanceReusedTerminalIdentity);
  auto deadline =
      deadlineFrom(issue->continuous, projection.ExpiresAtMS, nowMS(*issue), ErrIssuanceDeadline);
  if (!deadline) return base::Fail(deadline.error());
  const connectionIssuanceRecord record = recordFromProjection(
      issue->wall, std::uint64_t(issue->continuous), *deadline, projection, processBootID_);
  if (auto err = commit(loaded->exists, issue->wall, loaded->vaultRecord, record))
    return base::Fail(err);
  auto last = sample();
  if (last && !validateCurrentIssuanceTime(last->wall, last->continuous, record))
    return handOut(record);
  if (last)
    (void)terminalizeUnpublishedLocked(last->wall, kIssuanceReasonExpiredBeforePublish, record);
  return base::Fail(ErrIssuancePublishFreshness);
}

base::Error connectionIssuanceStore::terminalizeUnpublishedLocked(
    base::WallTime now, std::string_view reason, const connectionIssuanceRecord& expected) {
  auto loaded = load();
  if (!loaded || !loaded->exists) return ErrUnpublishedIssuanceTerminalization;
  const connectionIssuanceRecord& r = loaded->record;
  if (r.State != kIssuanceStateActiveUnpaired || r.Revision != expected.Revision ||
      !same(r.ConnectionInfoID, expected.ConnectionInfoID) || !ownedByThisProcess(r) ||
      r.Revision >= kIssuanceMaxCounter)
    return ErrUnpublishedIssuanceTerminalization;
  connectionIssuanceRecord next = r;
  next.Revision += 1;
  return commit(true, now, loaded->vaultRecord, terminalIssuance(now, reason, next));
}

base::Result<loadedIssuance> connectionIssuanceStore::checkLeaseLocked(
    const activeIssuanceLease& lease, const cci::IssuanceSnapshot& projection,
    const base::Error& unavailable, bool needRevisionRoom) {
  auto s = sample();
  if (!s) return base::Fail(unavailable);
  auto loaded = load();
  if (!loaded || !loaded->exists) return base::Fail(unavailable);
  const connectionIssuanceRecord& r = loaded->record;
  if (r.State != kIssuanceStateActiveUnpaired || !recordMatchesProjection(r, projection) ||
      !ownedByThisProcess(r) || validateCurrentIssuanceTime(s->wall, s->continuous, r))
    return base::Fail(unavailable);
  auto it = capabilities_.find(lease.token);
  if (it == capabilities_.end() || it->second.kind != issuanceCapabilityKind::activeIssuance ||
      it->second.revision != r.Revision || it->second.ownerEpoch != r.OwnerEpoch ||
      !same(it->second.connectionInfoID, r.ConnectionInfoID))
    return base::Fail(unavailable);
  if (needRevisionRoom && r.Revision >= kIssuanceMaxCounter) return base::Fail(unavailable);
  return std::move(*loaded);
}

base::Error connectionIssuanceStore::requireActiveProjection(
    const activeIssuanceLease& lease, const cci::IssuanceSnapshot& projection) {
  if (base::crypto::IsAllZero(lease.token)) return ErrIssuanceAuthorityUnavailable;
  std::lock_guard guard(*coordinator_);
  auto r = checkLeaseLocked(lease, projection, ErrIssuanceAuthorityUnavailable, false);
  return r ? base::Error() : r.error();
}

base::Error connectionIssuanceStore::terminalizeOpenedRelay(
    const activeIssuanceLease& lease, const cci::IssuanceSnapshot& projection) {
  if (base::crypto::IsAllZero(lease.token)) return ErrOpenedRelayAuthorityUnavailable;
  // The stored document is verified as it is loaded and again as its
  // terminal record is checked before the commit: the same signature, so it
  // is verified once.
  base::crypto::Ed25519VerifiedOnce verifiedOnce;
  std::lock_guard guard(*coordinator_);
  auto loaded = checkLeaseLocked(lease, projection, ErrOpenedRelayAuthorityUnavailable, true);
  if (!loaded) return loaded.error();
  auto s = sample();
  if (!s || validateCurrentIssuanceTime(s->wall, s->continuous, loaded->record))
    return ErrOpenedRelayFreshness;
  connectionIssuanceRecord next = loaded->record;
  next.Revision += 1;
  return commit(true, s->wall, loaded->vaultRecord,
                terminalIssuance(s->wall, kIssuanceReasonRelayOpened, next));
}

}  // namespace cspcompanionrecords
