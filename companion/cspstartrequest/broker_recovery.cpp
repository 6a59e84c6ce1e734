// Construction, restart settlement, expiry and the reads from storage.
#include <algorithm>

#include "base/clock.h"
#include "base/ct.h"
#include "companion/cspstartrequest/broker.h"

namespace cspstartrequest {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> Fixed(base::ByteView b) {
  std::array<std::uint8_t, N> out{};
  if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Broker>> New(Persistence* persistence, int limit) {
  return NewAt(persistence, limit, base::SystemWallClock().Now());
}

base::Result<std::unique_ptr<Broker>> NewAt(Persistence* persistence, int limit,
                                            base::WallTime now) {
  if (!persistence || limit < 1 || limit > 32) return base::Fail(ErrBrokerConfiguration);
  auto owners = persistence->admissionOwners();
  if (!owners) return base::Fail(ErrAdmissionUnavailable);
  std::unique_ptr<Broker> b(
      new Broker(*persistence, std::move(owners), limit, base::SystemRandom()));
  if (base::Error err = b->recover()) return base::Fail(err);
  if (auto settled = b->RecoverAfterProcessRestart(now); !settled)
    return base::Fail(settled.error());
  if (base::Error err = b->pruneSettled(now)) return base::Fail(err);
  return b;
}

base::Error Broker::recover() {
  auto stored = persistence_.LoadAll();
  if (!stored) return stored.error();
  std::unique_lock lock(mu_);
  for (const Record& r : *stored) {
    if (!checkStored(r)) return ErrRecoveryRejected;
    const RequestKey key{Fixed<32>(r.Request.Requester.AttachmentID),
                         Fixed<32>(r.Request.IdempotencyKey)};
    const OperationID id = *OperationID::FromBytes(r.OperationID);
    if (byKey_.contains(key) || records_.contains(id)) return ErrDuplicateRecovered;
    byKey_.emplace(key, id);
    records_.emplace(id, cloneRecord(r));
  }
  return base::Error();
}

base::Error Broker::pruneSettled(base::WallTime now) {
  auto dropped = persistence_.pruneSettled(now);
  if (!dropped) return dropped.error();
  std::unique_lock lock(mu_);
  forgetLocked(*dropped);
  return base::Error();
}

void Broker::forgetLocked(const std::vector<OperationID>& dropped) {
  for (const OperationID& id : dropped) {
    auto it = records_.find(id);
    if (it == records_.end()) continue;
    byKey_.erase({Fixed<32>(it->second.Request.Requester.AttachmentID),
                  Fixed<32>(it->second.Request.IdempotencyKey)});
    records_.erase(it);
  }
}

// ---- Settlement and expiry ---------------------------------------------------------------

base::Result<std::size_t> Broker::RecoverAfterProcessRestart(base::WallTime now) {
  auto ms = now.UnixMillis();
  if (!ms || *ms < 1) return base::Fail(ErrRecoveryTime);
  return settleLocked(now, true);
}

base::Result<std::size_t> Broker::Expire(base::WallTime now) { return settleLocked(now, false); }

base::Result<std::size_t> Broker::settleLocked(base::WallTime now, bool restart) {
  auto ms = now.UnixMillis();
  std::vector<AdmissionLease> leases;
  std::size_t count = 0;
  base::Error failed;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, record] : records_) {
      std::string_view next, code;
      const bool expired = ms && record.Request.ExpiresAtMS <
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(*ms, 0));
      if (record.State == kAwaitingUser && expired) {
        next = kExpired;
        code = restart ? kCodeExpiredDuringRestart : kCodeExpired;
      } else if (restart && record.State == kApproved) {
        next = kCancelled;
        code = kCodeRestartedBeforeStart;
      } else if (restart && record.State == kStarting) {
        next = kOutcomeUnknown;
        code = kCodeUnknownAfterRestart;
      } else {
        continue;
      }
      auto moved = transitionLocked(record, next, nullptr, code, now, true);
      if (!moved) {
        failed = moved.error();
        break;
      }
      record = std::move(moved->Next);
      if (moved->Lease) leases.push_back(std::move(moved->Lease));
      ++count;
    }
  }
  ReleaseAll(leases);
  if (failed) return base::Fail(failed);
  return count;
}

// ---- Reads -------------------------------------------------------------------------------

base::Result<Record> Broker::mergeDurable(const Record& stored) {
  const OperationID id = *OperationID::FromBytes(stored.OperationID);
  const RequestKey key{Fixed<32>(stored.Request.Requester.AttachmentID),
                       Fixed<32>(stored.Request.IdempotencyKey)};
  {
    std::unique_lock lock(mu_);
    if (auto k = byKey_.find(key); k != byKey_.end() && k->second != id)
      return base::Fail(ErrDurableCollision);
    if (auto it = records_.find(id); it != records_.end()) {
      const Request& c = it->second.Request;
      if (Fixed<32>(c.Requester.AttachmentID) != key.first ||
          Fixed<32>(c.IdempotencyKey) != key.second ||
          !base::crypto::ConstantTimeEqual(c.CanonicalRequestDigest,
                                           stored.Request.CanonicalRequestDigest))
        return base::Fail(ErrDurableCollision);
      // The cache is newer: a transition committed after the load.
      if (stored.Version < it->second.Version) return cloneRecord(it->second);
    }
    byKey_[key] = id;
    records_[id] = cloneRecord(stored);
  }
  if (AdmissionLease lease = owners_->takeTerminal(stored.State, id)) lease->Release();
  return cloneRecord(stored);
}

base::Result<std::optional<Record>> Broker::refreshByOperation(const OperationID& id) {
  auto stored = persistence_.LoadAll();
  if (!stored) return base::Fail(ErrPersistenceUnavailable);
  for (const Record& r : *stored) {
    if (!checkStored(r)) return base::Fail(ErrStoredRejected);
    if (!std::ranges::equal(r.OperationID.view(), id.view())) continue;
    auto merged = mergeDurable(r);
    if (!merged) return base::Fail(merged.error());
    return std::optional<Record>(std::move(*merged));
  }
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::optional<Record>();
  return std::optional<Record>(cloneRecord(it->second));
}

base::Result<Record> Broker::Status(const AttachmentID& owner, const OperationID& id) {
  auto found = refreshByOperation(id);
  if (!found) return base::Fail(found.error());
  if (!*found || !base::crypto::ConstantTimeEqual((*found)->Request.Requester.AttachmentID, owner))
    return base::Fail(ErrOwnerRejected);
  return std::move(**found);
}

base::Result<Record> Broker::LocalStatus(const OperationID& id) {
  auto found = refreshByOperation(id);
  if (!found) return base::Fail(found.error());
  if (!*found) return base::Fail(ErrUnavailable);
  return std::move(**found);
}

base::Result<std::vector<Event>> Broker::Events(const AttachmentID& owner, const OperationID& id,
                                                std::uint64_t after) {
  auto r = Status(owner, id);
  if (!r) return base::Fail(r.error());
  std::vector<Event> out;
  for (const Event& e : r->Events)
    if (e.Sequence > after) out.push_back(e);
  return out;
}

std::vector<Record> Broker::LocalPending() const {
  std::vector<Record> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, r] : records_)
      if (r.State == kAwaitingUser) out.push_back(cloneRecord(r));
  }
  // Operation identifiers are unique, so the order is total.
  std::ranges::sort(out, [](const Record& a, const Record& b) {
    if (a.Request.IssuedAtMS != b.Request.IssuedAtMS)
      return a.Request.IssuedAtMS < b.Request.IssuedAtMS;
    return std::ranges::lexicographical_compare(a.OperationID.view(), b.OperationID.view());
  });
  return out;
}

base::Result<std::optional<Record>> Broker::LocalByIdempotencyCurrent(const AttachmentID& owner,
                                                                      const IdempotencyKey& key) {
  auto stored = persistence_.LoadAll();
  if (!stored) return base::Fail(ErrPersistenceUnavailable);
  for (const Record& r : *stored) {
    if (!checkStored(r)) return base::Fail(ErrStoredRejected);
    if (Fixed<32>(r.Request.Requester.AttachmentID) != owner ||
        Fixed<32>(r.Request.IdempotencyKey) != key)
      continue;
    auto merged = mergeDurable(r);
    if (!merged) return base::Fail(merged.error());
    return std::optional<Record>(std::move(*merged));
  }
  std::shared_lock lock(mu_);
  auto k = byKey_.find({owner, key});
  if (k == byKey_.end()) return std::optional<Record>();
  auto it = records_.find(k->second);
  if (it == records_.end()) return base::Fail(ErrCacheRejected);
  return std::optional<Record>(cloneRecord(it->second));
}

std::optional<Record> Broker::LocalByIdempotency(const AttachmentID& owner,
                                                 const IdempotencyKey& key) {
  auto r = LocalByIdempotencyCurrent(owner, key);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace cspstartrequest
