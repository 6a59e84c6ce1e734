// The registry trust store: per registry trust scope and audience, the
// highest registry authority ever accepted, kept as one vault record, with
// rollback and substitution refused.
//
//   auto store = cspregistrytrust::Store::New(vault);            // system clocks
//   auto bundle = store->InstallVerified(trust);                 // advance or same
//   if (base::Error err = store->RequireCurrentVerified(trust)) return err;
//   store->WithCurrentVerified(trust, [&](base::WallTime t) { return Sign(t); });
//
// Concurrency: every store over one open vault shares one coordinator lock
// (registered in the vault's process scopes), a plain mutual exclusion served
// in arrival order. Each install, require, run-under and bounded attempt holds
// it until it returns, including the caller's action or attempt and the time
// sources' calls; what an evaluation derives from the trust object alone is
// derived before the lock is taken. The lock is not re-entrant: a call
// into any store over the same vault from inside an action, attempt, time
// source or guard is refused at once with the operation's first failure text.
// Lock order: this lock, then the vault's locks, then a connection's freshness
// lock. TimeNow and RequestTime take no lock. Nothing here starts a task.
//
// The vault is not owned; once it is closed, reads fail with
// ErrCurrentUnavailable and installs with the vault's closed error.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistrytrust/authority_record.h"
#include "companion/cspvault/store.h"

namespace cspregistrytrust {

inline constexpr std::string_view kCoordinatorScope = "cspregistrytrust.authority.v3";
// Longest time a bounded attempt's deadline may lie ahead.
inline constexpr base::Duration kMaxBoundedAttempt = std::chrono::seconds(10);

inline const base::FixedError ErrVaultRequired{"Registry trust Vault required"};
inline const base::FixedError ErrCoordination{"Registry trust coordination unavailable"};
inline const base::FixedError ErrContinuousClock{"Registry trust continuous clock unavailable"};
inline const base::FixedError ErrBootstrapStore{"Registry bootstrap store unavailable"};
inline const base::FixedError ErrBootstrapAuthority{"Registry bootstrap authority rejected"};
inline const base::FixedError ErrProducerAuthority{"verified producer Registry authority rejected"};
inline const base::FixedError ErrServerAuthority{"Registry server authority unavailable"};
inline const base::FixedError ErrOwnerTimeSource{"Registry owner time source unavailable"};

using TimeSource = std::function<base::WallTime()>;
// Runs under the stored authority with the validation time it was checked at.
using AuthorityAction = std::function<base::Error(base::WallTime)>;

class authorityCoordinator;
class StoreTestPeer;

// A trust object together with what the store derives from it alone (its
// authority record, its bundle's form), derived once, for a holder that
// checks one trust again and again. A check through it is the check through
// the trust itself: the trust, the stored record and the time are judged
// afresh at every call, so a trust replaced, expired or revoked between two
// calls is refused at the next. Immutable and cheap to copy. The default value
// holds no trust, and every check through it fails.
template <typename Trust>
class PreparedTrust {
 public:
  PreparedTrust() = default;
  explicit PreparedTrust(const Trust& trust)
      : trust_(std::make_shared<const Trust>(trust)),
        prepared_(std::make_shared<const base::Result<PreparedAuthority>>(
            PrepareAuthority(MaterialOf(trust)))) {}

  // The trust; null in the default value.
  const Trust* trust() const { return trust_.get(); }
  // The prepared authority; null in the default value.
  const base::Result<PreparedAuthority>* prepared() const { return prepared_.get(); }
  // The same, shared.
  const std::shared_ptr<const base::Result<PreparedAuthority>>& sharedPrepared() const {
    return prepared_;
  }

 private:
  std::shared_ptr<const Trust> trust_;
  std::shared_ptr<const base::Result<PreparedAuthority>> prepared_;
};
using PreparedVerifiedTrust = PreparedTrust<cspconnectioninfo::VerifiedTrust>;
using PreparedProducerTrust = PreparedTrust<cspconnectioninfo::VerifiedProducerTrust>;
using PreparedBootstrapTrust = PreparedTrust<cspconnectioninfo::VerifiedRegistryBootstrapTrust>;

class Store {
 public:
  // A store that is missing: every operation gives its first failure text.
  Store() = default;

  // Over an open vault with the system wall and continuous clocks.
  // ErrVaultRequired (absent vault), ErrCoordination (the vault refused the
  // process scope, or a value under its name is not a coordinator).
  static base::Result<Store> New(cspvault::Store vault);
  // The same with the given clocks: `wall` is the validation source (no
  // request source); `continuous` measures connection freshness and bounded
  // attempt deadlines and must outlive the store. ErrContinuousClock for a
  // null clock, ErrOwnerTimeSource for an empty source.
  static base::Result<Store> NewWithClocks(cspvault::Store vault, TimeSource wall,
                                           const base::ContinuousClock* continuous);

  // ---- Verified connection trust ---------------------------------------------------
  // Install: the bundle in force (the candidate's, or the stored one's when the
  // same authority is installed again, writing nothing).
  base::Result<cspidentity::RegistryTrustBundle> InstallVerified(
      const cspconnectioninfo::VerifiedTrust& trust) const;
  base::Error RequireCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust) const;
  base::Error WithCurrentVerified(const cspconnectioninfo::VerifiedTrust& trust,
                                  const AuthorityAction& action) const;
  // `ctx` must have a deadline at most 10 s ahead on the store's continuous
  // clock; the attempt should honour it, since the lock is held meanwhile.
  base::Error WithCurrentVerifiedBoundedAttempt(const base::Context& ctx,
                                                const cspconnectioninfo::VerifiedTrust& trust,
                                                const AuthorityAction& attempt) const;
  // The same three, for a trust prepared once: the trust, the stored record
  // and the time are still judged at every call.
  base::Error RequireCurrentPreparedVerified(const PreparedVerifiedTrust& trust) const;
  base::Error WithCurrentPreparedVerified(const PreparedVerifiedTrust& trust,
                                          const AuthorityAction& action) const;
  base::Error WithCurrentPreparedVerifiedBoundedAttempt(const base::Context& ctx,
                                                        const PreparedVerifiedTrust& trust,
                                                        const AuthorityAction& attempt) const;

  // ---- Registry bootstrap trust ----------------------------------------------------
  base::Result<cspidentity::RegistryTrustBundle> InstallBootstrapVerified(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const;
  base::Error RequireCurrentBootstrapVerified(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const;
  // The same, for a trust prepared once.
  base::Error RequireCurrentPreparedBootstrap(const PreparedBootstrapTrust& trust) const;
  base::Error WithCurrentBootstrapVerified(
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
      const AuthorityAction& action) const;
  base::Error WithCurrentBootstrapVerifiedBoundedAttempt(
      const base::Context& ctx, const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
      const AuthorityAction& attempt) const;

  // ---- Producer trust ----------------------------------------------------------------
  base::Result<cspidentity::RegistryTrustBundle> InstallProducerVerified(
      const cspconnectioninfo::VerifiedProducerTrust& trust) const;
  base::Error RequireCurrentProducerVerified(
      const cspconnectioninfo::VerifiedProducerTrust& trust) const;
  // The same, for a trust prepared once.
  base::Error RequireCurrentPreparedProducer(const PreparedProducerTrust& trust) const;
  base::Error WithCurrentProducerVerified(const cspconnectioninfo::VerifiedProducerTrust& trust,
                                          const AuthorityAction& action) const;
  // The same two, for a trust prepared once: the trust, the stored record and
  // the time are still judged at every call.
  base::Result<cspidentity::RegistryTrustBundle> InstallPreparedProducer(
      const PreparedProducerTrust& trust) const;
  base::Error WithCurrentPreparedProducer(const PreparedProducerTrust& trust,
                                          const AuthorityAction& action) const;

  // The registry authority of a connection trust, without connection freshness.
  base::Error RequireCurrentRegistryAuthority(const cspconnectioninfo::VerifiedTrust& trust) const;

  // ---- Time sources ------------------------------------------------------------------
  // A store sharing this one's coordinator, vault and continuous clock with
  // `source` as validation and request time. ErrOwnerTimeSource.
  base::Result<Store> WithTimeSource(TimeSource source) const;
  // The same with separate request and validation sources. ErrOwnerTimeSource.
  base::Result<Store> WithTimeBounds(TimeSource request, TimeSource validation) const;
  // The validation time (zero for a store without one) and the request time
  // (the validation time when there is no request source). No lock.
  base::WallTime TimeNow() const;
  base::WallTime RequestTime() const;
  TimeSource TimeNowFunc() const;
  TimeSource RequestTimeFunc() const;

  // What an evaluation finds: the trust's prepared authority (its record
  // without InstalledAtMS) current at the validation time Now. It is shared
  // with the evaluation, not copied: a check that only compares it with the
  // stored record needs no candidate of its own.
  struct Current {
    std::shared_ptr<const PreparedAuthority> Authority;
    base::WallTime Now;
  };
  using Evaluation = std::function<base::Result<Current>()>;

 private:
  friend class StoreTestPeer;
  base::Result<cspidentity::RegistryTrustBundle> installCurrent(const Evaluation& eval) const;
  base::Error requireCurrent(const Evaluation& eval) const;
  base::Error withCurrent(const Evaluation& eval, const AuthorityAction* action) const;
  base::Error withCurrentBoundedAttempt(const base::Context& ctx, const Evaluation& eval,
                                        const AuthorityAction& attempt) const;
  base::Error commitCurrent(bool existed, const cspvault::LoadedRecord& loaded,
                            base::SecretBytes plaintext, const cspvault::RecordID& id,
                            const Evaluation& eval, base::WallTime now) const;
  bool currentStored(base::WallTime now, const AuthorityRecord& candidate,
                     const cspvault::LoadedRecord& loaded) const;
  // ErrTrustReset when a legacy record (v1, or `legacyV2` for the audience)
  // exists; the vault's error
  // when it cannot tell.
  base::Error hasUnscopedAuthority(const cspvault::RecordID& legacyV2) const;
  bool usable() const;
  Store viewWithClocks(TimeSource wall, TimeSource request) const;

  Evaluation currentVerified(PreparedVerifiedTrust trust) const;
  Evaluation currentBootstrapVerified(PreparedBootstrapTrust t) const;
  Evaluation currentProducerVerified(PreparedProducerTrust t) const;
  Evaluation mediaReader(cspconnectioninfo::VerifiedTrust trust) const;

  std::shared_ptr<authorityCoordinator> coordinator_;
  // A handle (like a pointer); commits are not const on it.
  mutable cspvault::Store vault_;
  const base::ContinuousClock* continuous_ = nullptr;
  TimeSource wallClock_;
  TimeSource requestClock_;
};

}  // namespace cspregistrytrust
