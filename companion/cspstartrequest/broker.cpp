// Submission, transitions and the phone detach check.
#include <algorithm>
#include <limits>

#include "base/ct.h"
#include "companion/cspstartrequest/broker.h"

namespace cspstartrequest {

namespace {

std::optional<std::int64_t> PositiveMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 1) return std::nullopt;
  return *ms;
}

template <std::size_t N>
std::array<std::uint8_t, N> Fixed(base::ByteView b) {
  std::array<std::uint8_t, N> out{};
  if (b.size() == N) std::copy(b.begin(), b.end(), out.begin());
  return out;
}

bool SameDigest(const Request& a, const Request& b) {
  return base::crypto::ConstantTimeEqual(a.CanonicalRequestDigest, b.CanonicalRequestDigest);
}

}  // namespace

Broker::Broker(Persistence& persistence, std::shared_ptr<AdmissionOwners> owners, int limit,
               base::Random& random)
    : owners_(std::move(owners)), persistence_(persistence), random_(random), maxPerOwner_(limit) {}

bool Broker::checkStored(const Record& r) const {
  return persistence_.loadsValidated() || validateRecord(r);
}

// ---- Transition step -------------------------------------------------------------------

base::Result<Broker::Moved> Broker::transitionLocked(const Record& current, std::string_view next,
                                                     const Options* effective,
                                                     std::string_view code, base::WallTime now,
                                                     bool systemMove) {
  auto nowMS = PositiveMillis(now);
  if (!nowMS || terminalState(current.State) || !validTransition(current.State, next))
    return base::Fail(ErrTransitionRejected);
  const auto at = static_cast<std::uint64_t>(*nowMS);
  if (current.State == kAwaitingUser && current.Request.ExpiresAtMS < at && next != kExpired)
    return base::Fail(ErrExpired);
  // A move the broker makes itself never goes back behind the history, also
  // when the wall clock was set back; the user's moves are refused then.
  const std::uint64_t stamp = systemMove ? std::max(at, current.Events.back().TimestampMS) : at;

  Record n = cloneRecord(current);
  n.State = std::string(next);
  n.FailureCode = std::string(code);
  if (effective) {
    n.Effective = *effective;
    n.HasEffective = true;
  }
  ++n.Version;
  n.UpdatedAtMS = stamp;
  n.Events.push_back({n.Events.size() + 1, std::string(next), stamp, std::string(code)});
  if (!validateRecord(n)) return base::Fail(ErrTransitionPersistence);

  const OperationID id = *OperationID::FromBytes(current.OperationID);
  auto lease = owners_->compareAndSwap(id, terminalState(next), [&] {
    return persistence_.CompareAndSwap(current.Version, n, now);
  });
  if (!lease) {
    if (base::Is(lease.error(), ErrCASConflict)) return base::Fail(lease.error());
    return base::Fail(ErrTransitionPersistence);
  }
  return Moved{std::move(n), std::move(*lease)};
}

base::Result<Record> Broker::transition(const OperationID& id, std::string_view next,
                                        const Options* effective, std::string_view code,
                                        base::WallTime now) {
  AdmissionLease release;
  base::Result<Record> out = base::Fail(ErrUnavailable);
  {
    std::unique_lock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return base::Fail(ErrUnavailable);
    auto moved = transitionLocked(it->second, next, effective, code, now, false);
    if (!moved) return base::Fail(moved.error());
    it->second = moved->Next;
    release = std::move(moved->Lease);
    out = std::move(moved->Next);
  }
  if (release) release->Release();
  return out;
}

base::Result<Record> Broker::Approve(const OperationID& id, const Options& effective,
                                     base::WallTime now) {
  if (!validateOptions(effective)) return base::Fail(ErrEffectiveOptions);
  return transition(id, kApproved, &effective, "", now);
}

base::Result<Record> Broker::Deny(const OperationID& id, std::string_view code,
                                  base::WallTime now) {
  return transition(id, kDenied, nullptr, code.empty() ? kCodeUserDenied : code, now);
}

base::Result<Record> Broker::Reject(const OperationID& id, std::string_view code,
                                    base::WallTime now) {
  if (code.empty()) return base::Fail(ErrRejectionCode);
  return transition(id, kRejected, nullptr, code, now);
}

base::Result<Record> Broker::Fail(const OperationID& id, std::string_view code,
                                  base::WallTime now) {
  if (code.empty()) return base::Fail(ErrFailureCode);
  return transition(id, kFailed, nullptr, code, now);
}

base::Result<Record> Broker::OutcomeUnknown(const OperationID& id, std::string_view code,
                                            base::WallTime now) {
  if (code.empty()) return base::Fail(ErrUnknownOutcomeCode);
  return transition(id, kOutcomeUnknown, nullptr, code, now);
}

base::Result<Record> Broker::CancelLocal(const OperationID& id, std::string_view code,
                                         base::WallTime now) {
  if (code.empty()) return base::Fail(ErrLocalCancelCode);
  return transition(id, kCancelled, nullptr, code, now);
}

base::Result<Record> Broker::MarkStarting(const OperationID& id, base::WallTime now) {
  return transition(id, kStarting, nullptr, "", now);
}

base::Result<Record> Broker::MarkConnected(const OperationID& id, base::WallTime now) {
  return transition(id, kConnected, nullptr, "", now);
}

base::Result<Record> Broker::Cancel(const AttachmentID& owner, const OperationID& id,
                                    base::WallTime now) {
  if (auto owned = Status(owner, id); !owned) return base::Fail(owned.error());
  return transition(id, kCancelled, nullptr, kCodeControllerCancelled, now);
}

// ---- Submission --------------------------------------------------------------------------

base::Result<SubmitResult> Broker::Submit(const Request& request, base::WallTime now) {
  auto r = SubmitWithAdmission(request, now, nullptr);
  if (!r) return base::Fail(r.error());
  return std::move(r->Submitted);
}

base::Result<SubmitWithAdmissionResult> Broker::SubmitWithAdmission(const Request& request,
                                                                    base::WallTime now,
                                                                    AdmissionLease lease) {
  auto nowMS = PositiveMillis(now);
  if (!validateRequestStructure(request) || !nowMS) return base::Fail(ErrRequestRejected);
  const RequestKey key{Fixed<32>(request.Requester.AttachmentID),
                       Fixed<32>(request.IdempotencyKey)};

  AdmissionLease release;
  base::Result<SubmitWithAdmissionResult> out = base::Fail(ErrPersistenceFailed);
  auto duplicate = [](Record r) {
    return SubmitWithAdmissionResult{SubmitResult{std::move(r), true}, false};
  };
  {
    std::unique_lock lock(mu_);
    if (auto known = byKey_.find(key); known != byKey_.end()) {
      auto cached = records_.find(known->second);
      if (cached == records_.end()) {
        out = base::Fail(ErrCacheRejected);
      } else {
        auto r = resolveKnownSubmitLocked(cached->second, request, now, release);
        out = r ? base::Result<SubmitWithAdmissionResult>(duplicate(std::move(*r)))
                : base::Fail(r.error());
      }
    } else if (request.ExpiresAtMS < static_cast<std::uint64_t>(*nowMS)) {
      Resolved r = resolvePersistedSubmitLocked(request, key, now);
      release = std::move(r.Lease);
      if (r.Err)
        out = base::Fail(r.Err);
      else if (r.Found)
        out = duplicate(std::move(r.Stored));
      else
        out = base::Fail(ErrRequestRejected);
    } else {
      const OperationID id = randomOperationID(random_);
      Record record;
      record.Domain = std::string(kRecordDomain);
      record.OperationID = base::NullableBytes(id.view());
      record.Request = request;
      record.State = std::string(kAwaitingUser);
      record.Version = 1;
      record.Events = {{1, std::string(kAwaitingUser), static_cast<std::uint64_t>(*nowMS), ""}};
      record.UpdatedAtMS = static_cast<std::uint64_t>(*nowMS);
      if (!validateRecord(record)) return base::Fail(ErrPersistenceFailed);

      auto adopted = owners_->create(
          id, lease, [&] { return persistence_.Create(record, maxPerOwner_, now); });
      // Settled operations the create deleted to make room leave the cache
      // too, whatever became of the create.
      forgetLocked(persistence_.takePruned());
      if (adopted) {
        byKey_[key] = id;
        records_[id] = record;
        out = SubmitWithAdmissionResult{SubmitResult{std::move(record), false}, *adopted};
      } else if (base::Is(adopted.error(), ErrCASConflict)) {
        Resolved r = resolvePersistedSubmitLocked(request, key, now);
        release = std::move(r.Lease);
        if (r.Err)
          out = base::Fail(r.Err);
        else if (r.Found)
          out = duplicate(std::move(r.Stored));
        else
          out = base::Fail(ErrPersistenceConflict);
      } else if (base::Is(adopted.error(), ErrQuotaExceeded)) {
        out = base::Fail(ErrQuotaExceeded);
      } else {
        out = base::Fail(ErrPersistenceFailed);
      }
    }
  }
  if (release) release->Release();
  return out;
}

base::Result<Record> Broker::resolveKnownSubmitLocked(Record& cached, const Request& request,
                                                      base::WallTime now, AdmissionLease& release) {
  if (!SameDigest(cached.Request, request)) return base::Fail(ErrIdempotencyCollision);
  const auto nowMS = static_cast<std::uint64_t>(*PositiveMillis(now));
  if (cached.State == kAwaitingUser && cached.Request.ExpiresAtMS < nowMS) {
    auto moved = transitionLocked(cached, kExpired, nullptr, kCodeExpired, now, false);
    if (!moved) {
      const RequestKey key{Fixed<32>(request.Requester.AttachmentID),
                           Fixed<32>(request.IdempotencyKey)};
      Resolved r = resolvePersistedSubmitLocked(request, key, now);
      release = std::move(r.Lease);
      if (r.Err) return base::Fail(r.Err);
      if (r.Found) return std::move(r.Stored);
      return base::Fail(moved.error());
    }
    cached = moved->Next;
    release = std::move(moved->Lease);
  }
  return cloneRecord(cached);
}

Broker::Resolved Broker::resolvePersistedSubmitLocked(const Request& request, const RequestKey& key,
                                                      base::WallTime now) {
  const auto nowMS = static_cast<std::uint64_t>(*PositiveMillis(now));
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto stored = persistence_.LoadAll();
    if (!stored) return Resolved{false, nullptr, {}, ErrPersistenceFailed};
    const Record* match = nullptr;
    for (const Record& r : *stored) {
      if (!checkStored(r)) return Resolved{false, nullptr, {}, ErrPersistenceRejected};
      if (Fixed<32>(r.Request.Requester.AttachmentID) == key.first &&
          Fixed<32>(r.Request.IdempotencyKey) == key.second) {
        match = &r;
        break;
      }
    }
    if (!match) return Resolved{};
    if (!SameDigest(match->Request, request))
      return Resolved{true, nullptr, {}, ErrIdempotencyCollision};
    const OperationID id = *OperationID::FromBytes(match->OperationID);
    if (auto cached = records_.find(id); cached != records_.end()) {
      const Request& c = cached->second.Request;
      if (Fixed<32>(c.Requester.AttachmentID) != key.first ||
          Fixed<32>(c.IdempotencyKey) != key.second)
        return Resolved{true, nullptr, {}, ErrIdentityCollision};
    }
    if (match->State == kAwaitingUser && match->Request.ExpiresAtMS < nowMS) {
      auto moved = transitionLocked(*match, kExpired, nullptr, kCodeExpired, now, false);
      if (!moved) continue;
      byKey_[key] = id;
      records_[id] = moved->Next;
      return Resolved{true, std::move(moved->Lease), std::move(moved->Next), base::Error()};
    }
    byKey_[key] = id;
    records_[id] = *match;
    return Resolved{true, owners_->takeTerminal(match->State, id), *match, base::Error()};
  }
  return Resolved{true, nullptr, {}, ErrPersistenceContention};
}

// ---- Phone detach --------------------------------------------------------------------------

base::Result<bool> Broker::MobileDetachBlocked(const BootGeneration& boot,
                                               std::span<const AttachmentID> targets,
                                               base::WallTime now) {
  if (base::crypto::IsAllZero(boot) || targets.empty() || targets.size() > 2 ||
      !PositiveMillis(now))
    return base::Fail(ErrDetachAuthority);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (base::crypto::IsAllZero(targets[i])) return base::Fail(ErrDetachTarget);
    for (std::size_t j = 0; j < i; ++j)
      if (targets[j] == targets[i]) return base::Fail(ErrDetachTargetDuplicated);
  }
  auto stored = owners_->loadAll([this] { return persistence_.LoadAll(); });
  if (!stored) return base::Fail(ErrDetachPersistenceUnavailable);
  for (const Record& r : *stored) {
    if (!checkStored(r)) return base::Fail(ErrDetachPersistenceRejected);
    if (r.Request.Requester.AttachmentID.size() != 32) return base::Fail(ErrDetachRecordCorrupted);
    // An unknown outcome may have left a start running on the phone's side.
    if (openState(r.State) || r.State == kOutcomeUnknown) return true;
  }
  return false;
}

}  // namespace cspstartrequest
