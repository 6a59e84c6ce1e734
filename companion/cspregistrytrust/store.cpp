#include "companion/cspregistrytrust/store.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "companion/cspregistrytrust/coordinator.h"

namespace cspregistrytrust {

namespace {

// Holds the coordinator's lock, or refuses a call from its own holder.
class Hold {
 public:
  explicit Hold(authorityCoordinator& c) : c_(c) {
    if (c_.heldByThisThread()) return;
    c_.lock();
    held_ = true;
  }
  ~Hold() {
    if (held_) c_.unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  authorityCoordinator& c_;
  bool held_ = false;
};

base::WallTime SystemWall() { return base::SystemWallClock().Now(); }

// ErrTrustReset when a legacy record (the audience's, or the first form's)
// stands, the vault's read error, or none.
base::Error unscopedAuthority(const cspvault::Store& vault, const cspvault::RecordID& legacyV2) {
  for (const cspvault::RecordID& id : {LegacyV1RecordID(), legacyV2}) {
    auto got = vault.GetChecked(id);
    if (!got) return got.error();
    if (got->has_value()) return ErrTrustReset;
  }
  return {};
}

// The decoding of a scope's stored record as the vault holds it now:
// ErrTrustReset when a legacy record stands, ErrCurrentUnavailable when none
// is stored, or the vault's read error. Under the store's lock. When the
// vault's head is the one of an earlier read's state, that read's answer is
// the answer; a read is kept only when no change of the vault came between
// its reads (the head after them is the head before).
base::Result<std::shared_ptr<const base::Result<DecodedAuthority>>> readStored(
    const cspvault::Store& vault, authorityCoordinator& coordinator,
    const authorityCoordinator::RecordIDs& ids, base::ByteView scopeID, std::string_view audience) {
  const cspvault::Digest32 head = vault.HeadDigest();
  const bool served = std::ranges::any_of(head, [](std::uint8_t b) { return b != 0; });
  if (served) {
    if (auto kept = coordinator.storedAt(head, ids)) return kept;
  }
  if (base::Error err = unscopedAuthority(vault, ids.legacyV2)) return base::Fail(err);
  auto loaded = vault.GetChecked(ids.authority);
  if (!loaded) return base::Fail(loaded.error());
  if (!loaded->has_value()) return base::Fail(ErrCurrentUnavailable);
  auto decoded = coordinator.decoded(scopeID, audience, **loaded);
  if (served && vault.HeadDigest() == head) coordinator.keepStoredAt(head, ids, decoded);
  return decoded;
}

// The stored record decoded, is current at now and is the candidate's authority.
bool currentDecoded(base::WallTime now, const AuthorityRecord& candidate,
                    const base::Result<DecodedAuthority>& stored) {
  return stored && !RequireDecodedCurrentAt(now, *stored) &&
         SameAuthority(stored->Record, candidate);
}

}  // namespace

base::Result<Store> Store::New(cspvault::Store vault) {
  return NewWithClocks(std::move(vault), SystemWall, &base::SystemContinuousClock());
}

base::Result<Store> Store::NewWithClocks(cspvault::Store vault, TimeSource wall,
                                         const base::ContinuousClock* continuous) {
  if (!vault.present()) return std::unexpected(ErrVaultRequired);
  auto value = vault.ProcessScope(kCoordinatorScope, [] {
    return std::static_pointer_cast<cspvault::ProcessScopeValue>(
        std::make_shared<authorityCoordinator>());
  });
  if (!value) return std::unexpected(ErrCoordination);
  auto coordinator = std::dynamic_pointer_cast<authorityCoordinator>(*value);
  if (!coordinator) return std::unexpected(ErrCoordination);
  if (continuous == nullptr) return std::unexpected(ErrContinuousClock);
  if (!wall) return std::unexpected(ErrOwnerTimeSource);
  Store s;
  s.coordinator_ = std::move(coordinator);
  s.vault_ = std::move(vault);
  s.continuous_ = continuous;
  s.wallClock_ = std::move(wall);
  return s;
}

bool Store::usable() const { return coordinator_ && vault_.present() && wallClock_; }

// ---- Protocols ----------------------------------------------------------------------

base::Error Store::hasUnscopedAuthority(const cspvault::RecordID& legacyV2) const {
  return unscopedAuthority(vault_, legacyV2);
}

base::Result<cspidentity::RegistryTrustBundle> Store::installCurrent(const Evaluation& eval) const {
  if (!usable() || !eval) return std::unexpected(ErrVerifiedAuthority);
  Hold hold(*coordinator_);
  if (!hold) return std::unexpected(ErrVerifiedAuthority);
  auto current = eval();
  if (!current) return std::unexpected(ErrVerifiedAuthority);
  const AuthorityRecord& record = current->Authority->Record;
  const auto ids = coordinator_->recordIDs(record.TrustScopeID, record.Audience);
  if (base::Error err = hasUnscopedAuthority(ids.legacyV2)) return std::unexpected(err);
  const cspvault::RecordID id = ids.authority;
  auto loaded = vault_.GetChecked(id);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->has_value()) {
    auto stored = DecodeAuthorityRecord(record.TrustScopeID, record.Audience, **loaded);
    if (!stored || ValidateAuthorityAdvance(stored->Record, record))
      return std::unexpected(ErrRollback);
    if (SameAuthority(stored->Record, record)) {
      auto again = eval();
      if (!again || !SameAuthority(stored->Record, again->Authority->Record))
        return std::unexpected(ErrVerifiedAuthority);
      return again->Authority->Bundle.bundle();
    }
  }
  // The record as written: the candidate at the evaluation's time.
  auto candidate = CandidateAt(current->Now, *current->Authority);
  if (!candidate) return std::unexpected(ErrVerifiedAuthority);
  auto encoded = cspwire::Marshal(candidate->Record);
  if (!encoded) return std::unexpected(encoded.error());
  const cspvault::LoadedRecord none;
  if (base::Error err = commitCurrent(loaded->has_value(), loaded->has_value() ? **loaded : none,
                                      base::SecretBytes(*encoded), id, eval, candidate->Now))
    return std::unexpected(err);
  return std::move(candidate->Bundle);
}

base::Error Store::commitCurrent(bool existed, const cspvault::LoadedRecord& loaded,
                                 base::SecretBytes plaintext, const cspvault::RecordID& id,
                                 const Evaluation& eval, base::WallTime now) const {
  AuthorityRecord written;
  if (cspwire::UnmarshalExact(plaintext.view(), written)) return ErrVerifiedAuthority;
  cspvault::Transaction tx;
  tx.Puts.push_back(
      {id, cspvault::Purpose(kAuthorityPurpose), kAuthoritySchemaVersion, std::move(plaintext)});
  cspvault::Expectation expect{id, existed, 0, {}};
  if (existed) {
    expect.RecordGeneration = loaded.AAD.RecordGeneration;
    expect.CommittedDigest = loaded.Digest;
  }
  tx.Expectations.push_back(expect);
  tx.Timestamp = now;
  bool answeredYes = false;
  const cspvault::CommitGate gate = [&] {
    auto again = eval();
    if (!again || !SameAuthority(again->Authority->Record, written)) return false;
    answeredYes = true;
    return true;
  };
  base::Error err = vault_.CommitGuarded(tx, gate);
  if (base::Is(err, cspvault::ErrExpectationConflict)) return ErrCASConflict;
  if (err) return err;
  if (!answeredYes) return ErrGateNotEvaluated;
  return {};
}

// Under the lock: the stored record decodes for the candidate's scope and
// audience, is current at now and is the candidate's authority.
bool Store::currentStored(base::WallTime now, const AuthorityRecord& candidate,
                          const cspvault::LoadedRecord& loaded) const {
  return currentDecoded(now, candidate,
                        *coordinator_->decoded(candidate.TrustScopeID, candidate.Audience, loaded));
}

base::Error Store::requireCurrent(const Evaluation& eval) const {
  return withCurrent(eval, nullptr);
}

base::Error Store::withCurrent(const Evaluation& eval, const AuthorityAction* action) const {
  if (!usable() || !eval || (action != nullptr && !*action)) return ErrCurrentUnavailable;
  Hold hold(*coordinator_);
  if (!hold) return ErrCurrentUnavailable;
  auto first = eval();
  if (!first) return ErrCurrentUnavailable;
  const AuthorityRecord& record = first->Authority->Record;
  const auto ids = coordinator_->recordIDs(record.TrustScopeID, record.Audience);
  auto stored = readStored(vault_, *coordinator_, ids, record.TrustScopeID, record.Audience);
  if (!stored)
    return base::Is(stored.error(), ErrTrustReset) ? stored.error() : ErrCurrentUnavailable;
  if (!currentDecoded(first->Now, record, **stored)) return ErrChangedDuringAuthorization;
  auto second = eval();
  if (!second || !SameAuthority(record, second->Authority->Record))
    return ErrChangedDuringAuthorization;
  if (action == nullptr) return {};
  return (*action)(second->Now);
}

base::Error Store::withCurrentBoundedAttempt(const base::Context& ctx, const Evaluation& eval,
                                             const AuthorityAction& attempt) const {
  if (!attempt || ctx.Done() || continuous_ == nullptr) return ErrBoundedUnavailable;
  if (coordinator_ && coordinator_->heldByThisThread()) return ErrBoundedUnavailable;
  const auto deadline = ctx.Deadline();
  if (!deadline) return ErrBoundedUnavailable;
  const std::int64_t left = base::SaturatingSub(deadline->Nanos(), continuous_->Now().Nanos());
  if (left <= 0 || left > kMaxBoundedAttempt.count()) return ErrBoundedUnavailable;

  const AuthorityAction wrapped = [&](base::WallTime t) -> base::Error {
    if (ctx.Done()) return ErrBoundedUnavailable;
    base::Error err = attempt(t);
    if (err || ctx.Done()) {
      std::vector<base::Error> lines{ErrBoundedFailed};
      if (err) lines.push_back(err);
      if (ctx.Done()) lines.push_back(ctx.Cause());
      return base::Join(std::move(lines));
    }
    auto third = eval();
    if (!third) return ErrChangedDuringBoundedAttempt;
    const AuthorityRecord& record = third->Authority->Record;
    auto loaded =
        vault_.GetChecked(coordinator_->recordIDs(record.TrustScopeID, record.Audience).authority);
    if (!loaded || !loaded->has_value()) return ErrChangedDuringBoundedAttempt;
    if (!currentStored(third->Now, record, **loaded)) return ErrChangedDuringBoundedAttempt;
    return {};
  };
  return withCurrent(eval, &wrapped);
}

// ---- Time sources -------------------------------------------------------------------

// A view shares the coordinator, vault and continuous clock but never this
// store's time sources, so they are not copied only to be replaced: a source
// may hold a whole trust or time client, and a view is made for every check.
Store Store::viewWithClocks(TimeSource wall, TimeSource request) const {
  Store s;
  s.coordinator_ = coordinator_;
  s.vault_ = vault_;
  s.continuous_ = continuous_;
  s.wallClock_ = std::move(wall);
  s.requestClock_ = std::move(request);
  return s;
}

base::Result<Store> Store::WithTimeSource(TimeSource source) const {
  if (!coordinator_ || !vault_.present() || continuous_ == nullptr || !source)
    return std::unexpected(ErrOwnerTimeSource);
  TimeSource request = source;
  return viewWithClocks(std::move(source), std::move(request));
}

base::Result<Store> Store::WithTimeBounds(TimeSource request, TimeSource validation) const {
  if (!coordinator_ || !vault_.present() || continuous_ == nullptr || !request || !validation)
    return std::unexpected(ErrOwnerTimeSource);
  return viewWithClocks(std::move(validation), std::move(request));
}

base::WallTime Store::TimeNow() const { return wallClock_ ? wallClock_() : base::WallTime(); }

base::WallTime Store::RequestTime() const {
  if (!coordinator_) return {};
  return requestClock_ ? requestClock_() : TimeNow();
}

TimeSource Store::TimeNowFunc() const {
  return [self = *this] { return self.TimeNow(); };
}
TimeSource Store::RequestTimeFunc() const {
  return [self = *this] { return self.RequestTime(); };
}

}  // namespace cspregistrytrust
